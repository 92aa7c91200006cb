#include "station_lock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "shown_text.h"

namespace sim {
namespace {

std::string real_target(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

int lock_station(const std::string& path, std::string& error, int wait_ms)
{
    const std::string target = real_target(path);
    std::string lock_path = target + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        lock_path = target;
        fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        error = text::shown(lock_path) + ": cannot open the station's lock file: " + std::strerror(errno);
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
            error = text::shown(path) + ": the station is in use by another program (no lock on " + text::shown(lock_path) + " within " +
                    std::to_string(wait_ms / 1000) + " s)";
            break;
        }
        const struct timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
    ::close(fd);
    return -1;
}

}  // namespace sim
