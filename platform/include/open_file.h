// Opening the files we read or append to (structure files, snapshot files,
// the station and its lock, lspci dumps, the trace) in a directory that other
// users may write: a symbolic link is followed only where the kernel's rule
// for protected links would follow it, a FIFO or device in a file's place is
// refused instead of waited on, and reads are bounded.
#ifndef TVK48R_OPEN_FILE_H
#define TVK48R_OPEN_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace fileio {

// The directory part of `path` ("." for a bare name).
std::string dir_of(const std::string& path);

// Whether the caller may follow the symbolic link `link`, as the kernel's
// fs.protected_symlinks rule allows: a link in a sticky, world-writable
// directory only when the caller or the directory's owner owns it; any
// other link always.  False with errno set when the link cannot be examined.
bool may_follow(const std::string& link);

// The file that the chain of symbolic links at `path` ends in (`path`
// itself when it is not a link; the last name of a dangling chain).  Returns
// 0, EACCES for a link that `may_follow` refuses, ELOOP after 40 links, or
// the error of reading a link.
int resolve_links(const std::string& path, std::string& target);

// Opens the regular file at `path` with `flags` (O_RDONLY, or a write mode
// with O_APPEND/O_CREAT and `mode`), links resolved by `resolve_links`, never
// blocking.  Returns the descriptor (close-on-exec, blocking again), or -1
// with errno set: EISDIR for a directory, EINVAL for anything else that is
// not a regular file, EACCES for a link that may not be followed.
int open_regular(const std::string& path, int flags, mode_t mode = 0);

// Reads from `fd` until its end or until `limit` bytes are in `out`
// (replaced).  Returns 0 or an errno value.
int read_up_to(int fd, std::size_t limit, std::string& out);

// Reads the regular file at `path` (opened by `open_regular`) into `out`,
// at most `limit` bytes of it.  When the file holds more, the text is cut
// after its last white space within the limit, so that no word or number is
// split; the rest is not read.  Returns 0 or an errno value (`out` empty).
int read_text(const std::string& path, std::size_t limit, std::string& out);

// What open_regular's errno means, for messages: "not a regular file" for
// EINVAL, else strerror.
std::string open_error_text(int error);

}  // namespace fileio

#endif
