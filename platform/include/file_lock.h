// An exclusive lock on a file in a directory that other users may write:
// the lock file is never followed as a link, never waited on as a FIFO, and
// the wait for another holder is bounded.
#ifndef TVK48R_FILE_LOCK_H
#define TVK48R_FILE_LOCK_H

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

namespace fileio {

// How lock_exclusive opens the lock file; each lock's own rules.
struct lock_options {
    mode_t mode = 0644;       // of a new lock file (less the umask unless `exact_mode`)
    bool exact_mode = false;  // a new lock file is given `mode` whatever the umask
    bool read_write = false;  // opened for writing where the caller may, else for reading
                              // (flock needs neither; reading alone is the default)
    bool root_or_caller = false;  // only a file owned by root or the caller is taken
    // Where there is no lock file and the directory takes no new one: the
    // regular file locked instead (opened by open_regular); empty: a failure.
    std::string fallback;
    // Told once, with the path, when another holder makes the wait begin.
    void (*waiting)(const std::string& path) = nullptr;
};

enum class lock_failure {
    none,
    open,   // the file cannot be opened (`error`: open's errno, EISDIR for a directory, EINVAL
            // for anything else that is not a regular file)
    owner,  // the file belongs to `owner`, neither root nor the caller (root_or_caller)
    lock,   // flock refused (`error`)
    busy,   // another holder kept the lock for the whole wait
};

struct lock_result {
    unique_fd fd;       // holds the lock until it is closed; none on failure
    std::string path;   // the file locked or refused: the lock file, or the fallback
    lock_failure failure = lock_failure::none;
    int error = 0;      // an errno value, for `open` and `lock`
    uid_t owner = 0;    // for `owner`
    explicit operator bool() const { return failure == lock_failure::none; }
};

// Opens the lock file `path` (made with `options.mode` when there is none)
// and takes an exclusive flock on it, trying every 10 ms for at most
// `wait_ms` while another holds it.
lock_result lock_exclusive(const std::string& path, int wait_ms, const lock_options& options = {});

// A wait for messages: "10 s", or "250 ms" when not whole seconds.
std::string wait_text(int ms);

}  // namespace fileio

#endif
