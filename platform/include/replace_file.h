// Replacing the contents of a file we own the format of (structure files,
// snapshot files, the simulated station) without losing what its owner set
// up: the file's mode, a symbolic link to it, its hard links, and a good copy
// when the new one cannot be written completely.
#ifndef TVK48R_REPLACE_FILE_H
#define TVK48R_REPLACE_FILE_H

#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace fileio {

struct replace_result {
    int error = 0;      // 0 done, else an errno value
    std::string where;  // the path the failing step acted on: the target (also for its unnamed new
                        // file), its directory, or a named temporary file
    explicit operator bool() const { return error == 0; }
};

// A new file made for a target and not yet given its contents: what
// `prepare_replacement` made and `commit_replacement` fills.  One that is
// never committed is discarded when it goes, and leaves nothing behind.
struct prepared_file {
    std::string target;   // the final target of the links
    std::string temp;     // the temporary's name once it has one
    unique_fd out;        // the new file; none when the target is written in place
    unique_fd existing;   // the target, when it exists
    bool committed = false;

    prepared_file() = default;
    prepared_file(const prepared_file&) = delete;
    prepared_file& operator=(const prepared_file&) = delete;
    ~prepared_file();
};

// Makes `data` the whole contents of the file `path`: prepare_replacement,
// then commit_replacement.
//
// - A symbolic link is followed where the kernel's rule for protected links
//   would follow it (open_file.h; else EACCES): its final target is written,
//   the link stays.
// - An existing file that no write bit allows is refused (EACCES), even for
//   root; so is one that the caller cannot open for writing (EACCES or what
//   open reports), and one that is not a regular file (EISDIR for a
//   directory, EINVAL otherwise).
// - Normally the data goes to a new file in the target's directory, given
//   the old file's mode and owner (or the umask's mode for a new file),
//   written, synced, and renamed over the target: a failure leaves the old
//   file as it was.  The new file has no name until it is complete (an
//   unnamed file, O_TMPFILE, linked under a unique name just before the
//   rename), so a run killed on the way leaves no temporary behind (save one
//   killed between the link and the rename); where the filesystem makes no
//   unnamed files it is a named one, created exclusively (never through a
//   link) and removed on every failure.  The
//   directory is not synced: after a crash the name holds the old contents
//   or the new, complete either way.
// - A file with more than one hard link, or in a directory that takes no new
//   file, is written in place instead (then truncated to the new length and
//   synced), each step checked.
replace_result replace_file(const std::string& path, std::string_view data);

// The first step: every check above, and the new file made, without its
// contents.  A failure here changes nothing.
replace_result prepare_replacement(const std::string& path, prepared_file& file);

// The second step: writes `data` into the prepared file and puts it in the
// target's place.  Once only.
replace_result commit_replacement(prepared_file& file, std::string_view data);

// Deferred commits, for a program that replaces several files in one run.
// After `defer_commits`, a commit through a new file writes the data and
// leaves the file unnamed (or under its temporary name); `commit_deferred`
// then syncs every such file, one after the other, so that the filesystem
// writes them out together, and only then renames each into place, in the
// order of their commits.  A run that ends before that leaves every target
// as it was (and no unnamed file behind).  Writing in place is done at
// once.  At most `deferred_limit` files wait: the commit that would be one
// more first puts those in place.
constexpr int deferred_limit = 64;
void defer_commits();

// Puts the deferred files in place and ends the deferral; the failures since
// `defer_commits`, in order (the target and the errno of the failing step; a
// file that failed stays as it was).
std::vector<replace_result> commit_deferred();

// Seams for tests; the programs leave them as they are.
struct replace_seams {
    bool named_temporary = false;  // make a named temporary, as where no unnamed file can be made
    // The name for the temporary of `target` at the `attempt`-th try
    // (from 0), when set.
    std::string (*temp_name)(const std::string& target, int attempt) = nullptr;
    int (*sync)(int fd) = nullptr;  // called in place of fsync when set
};
extern replace_seams seams;

}  // namespace fileio

#endif
