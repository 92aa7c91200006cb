// Replacing the contents of a file we own the format of (structure files,
// snapshot files, the simulated station) without losing what its owner set
// up: the file's mode, a symbolic link to it, its hard links, and a good copy
// when the new one cannot be written completely.
#ifndef TVK48R_REPLACE_FILE_H
#define TVK48R_REPLACE_FILE_H

#include <string>
#include <string_view>

namespace fileio {

struct replace_result {
    int error = 0;      // 0 done, else an errno value
    std::string where;  // the path the failing step acted on (the target or the temporary file)
    explicit operator bool() const { return error == 0; }
};

// Makes `data` the whole contents of the file `path`.
//
// - A symbolic link is followed where the kernel's rule for protected links
//   would follow it (open_file.h; else EACCES): its final target is written,
//   the link stays.
// - An existing file that no write bit allows is refused (EACCES), even for
//   root; so is one that the caller cannot open for writing (EACCES or what
//   open reports), and one that is not a regular file (EISDIR for a
//   directory, EINVAL otherwise).
// - Normally the data goes to a new file with a unique name in the target's
//   directory, created exclusively (never through a link), given the old
//   file's mode (or the umask's for a new file), synced, and renamed over
//   the target: a failure leaves the old file as it was and no temporary
//   file behind.  The directory is not synced: after a crash the name holds
//   the old contents or the new, complete either way.
// - A file with more than one hard link, or in a directory that takes no new
//   file, is written in place instead (then truncated to the new length and
//   synced), each step checked.
replace_result replace_file(const std::string& path, std::string_view data);

}  // namespace fileio

#endif
