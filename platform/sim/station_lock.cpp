#include "station_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "open_file.h"
#include "shown_text.h"

namespace sim {
namespace {

// Never through a link, never waiting on a FIFO or a device.
constexpr int lock_open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

enum class opened { ok, not_created, failed };

// Opens the lock file at `lock` into `fd`: a new one made usable by every
// user whatever the umask, else the existing one for writing, or for
// reading where writing is not allowed (flock needs no write access).
// `not_created`: there is none and the directory takes no new file.
opened open_lock(const std::string& lock, int& fd)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | lock_open_flags, 0666);
        if (fd >= 0) {
            if (::fchmod(fd, 0666) != 0) {
                // Still a lock for all: others open it for reading.
            }
            return opened::ok;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return opened::not_created;
        if (errno != EEXIST)
            return opened::failed;
        fd = ::open(lock.c_str(), O_RDWR | lock_open_flags);
        if (fd < 0 && errno == EACCES)
            fd = ::open(lock.c_str(), O_RDONLY | lock_open_flags);
        if (fd >= 0 || errno != ENOENT)  // ENOENT: removed meanwhile, make it again
            break;
    }
    if (fd < 0)
        return opened::failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        fd = -1;
        errno = e;
        return opened::failed;
    }
    return opened::ok;
}

}  // namespace

int lock_station(const std::string& path, const std::string& target, std::string& error, int wait_ms)
{
    std::string lock_path = target + ".lock";
    int fd = -1;
    switch (open_lock(lock_path, fd)) {
    case opened::ok: break;
    case opened::not_created:
        // The write-back cannot make a new file there either: it writes the
        // station in place, so its lock stays on the station file.
        lock_path = target;
        fd = fileio::open_regular(target, O_RDONLY);
        break;
    case opened::failed: break;
    }
    if (fd < 0) {
        error = text::shown(lock_path) + ": cannot open the station's lock file: " + fileio::open_error_text(errno);
        return -1;
    }
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = text::shown(lock_path) + ": cannot lock the station: " + std::strerror(errno);
            break;
        }
        if (waited >= wait_ms) {
            error = text::shown(path) + ": the station is in use by another program (no lock on " +
                    text::shown(lock_path) + " within " +
                    (wait_ms % 1000 ? std::to_string(wait_ms) + " ms)" : std::to_string(wait_ms / 1000) + " s)");
            break;
        }
        const struct timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
    ::close(fd);
    return -1;
}

}  // namespace sim
