#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "open_file.h"

namespace fileio {
namespace {

// Never through a link, never waiting on a FIFO or a device.
constexpr int lock_open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens the lock file `path`: a new one, else the existing one (for
// reading where `read_write` is refused).  None with errno set on failure;
// `refused`: there is none and the directory takes no new file.
unique_fd open_lock_file(const std::string& path, const lock_options& options, bool& refused)
{
    const int access = options.read_write ? O_RDWR : O_RDONLY;
    unique_fd fd;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd.reset(::open(path.c_str(), access | O_CREAT | O_EXCL | lock_open_flags, options.mode));
        if (fd) {
            if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) {
                // Still a lock for all: others open it for reading.
            }
            return fd;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            refused = true;
            return fd;
        }
        if (errno != EEXIST)
            return fd;
        fd.reset(::open(path.c_str(), access | lock_open_flags));
        if (!fd && errno == EACCES && options.read_write)
            fd.reset(::open(path.c_str(), O_RDONLY | lock_open_flags));
        if (fd || errno != ENOENT)  // ENOENT: removed meanwhile, make it again
            break;
    }
    return fd;
}

lock_result failed(lock_result& r, lock_failure failure, int error = 0)
{
    r.fd.reset();
    r.failure = failure;
    r.error = error;
    return std::move(r);
}

}  // namespace

lock_result lock_exclusive(const std::string& path, int wait_ms, const lock_options& options)
{
    lock_result r;
    r.path = path;
    bool refused = false;
    r.fd = open_lock_file(path, options, refused);
    if (!r.fd && refused && !options.fallback.empty()) {
        r.path = options.fallback;
        r.fd.reset(open_regular(options.fallback, O_RDONLY));
    }
    if (!r.fd)
        return failed(r, lock_failure::open, errno);
    struct stat st {};
    if (::fstat(r.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed(r, lock_failure::open, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (options.root_or_caller && st.st_uid != 0 && st.st_uid != ::geteuid()) {
        r.owner = st.st_uid;
        return failed(r, lock_failure::owner);
    }
    for (int waited = 0;; waited += 10) {
        if (::flock(r.fd.get(), LOCK_EX | LOCK_NB) == 0)
            return r;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return failed(r, lock_failure::lock, errno);
        if (waited >= wait_ms)
            return failed(r, lock_failure::busy);
        if (waited == 0 && options.waiting)
            options.waiting(r.path);
        const struct timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
}

std::string wait_text(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace fileio
