#include "replace_file.h"

#include "open_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {
namespace {

// An open descriptor, closed once.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int d) : fd(d) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Closes now and reports whether the close succeeded.
    bool close()
    {
        const int d = fd;
        fd = -1;
        return ::close(d) == 0;
    }
};

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

replace_result failed(const std::string& where, int error = errno) { return {error ? error : EIO, where}; }

replace_result write_in_place(const std::string& target, int fd, std::string_view data)
{
    if (::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, data) ||
        ::ftruncate(fd, static_cast<off_t>(data.size())) != 0 || ::fsync(fd) != 0)
        return failed(target);
    return {};
}

// Creates a temporary file beside `target` exclusively; -1 with errno set
// when the directory takes none.
int create_temp(const std::string& target, mode_t mode, std::string& name)
{
    const std::string dir = dir_of(target);
    const auto slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lx.tmp", static_cast<long>(::getpid()), ++serial,
                      static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(attempt) << 20));
        name = dir + "/." + base + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

replace_result replace_file(const std::string& path, std::string_view data)
{
    std::string target;
    if (const int e = resolve_links(path, target))
        return failed(path, e);

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT)
        return failed(target);
    fd_guard existing(-1);
    if (exists) {
        if (S_ISDIR(old.st_mode))
            return failed(target, EISDIR);
        if (!S_ISREG(old.st_mode))
            return failed(target, EINVAL);
        // The owner's intent: a file that no write bit allows, or that we
        // may not write, stays as it is (root included).
        if ((old.st_mode & 0222) == 0)
            return failed(target, EACCES);
        existing.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (existing.fd < 0)
            return failed(target);
        if (old.st_nlink > 1)
            return write_in_place(target, existing.fd, data);
    }

    std::string temp;
    fd_guard out(create_temp(target, exists ? (old.st_mode & 07777) : 0666, temp));
    if (out.fd < 0) {
        const int e = errno;
        if (exists && (e == EACCES || e == EPERM || e == EROFS))
            return write_in_place(target, existing.fd, data);
        return failed(dir_of(target), e);
    }
    bool ok = true;
    int error = 0;
    auto step = [&](bool done) {
        if (!done && ok) {
            ok = false;
            error = errno ? errno : EIO;
        }
    };
    if (exists) {
        step(::fchmod(out.fd, old.st_mode & 07777) == 0);
        // The new file keeps the old one's owner where the caller may give it
        // (a privileged caller), and its group where the caller belongs to it.
        if (ok && ::geteuid() == 0)
            step(::fchown(out.fd, old.st_uid, old.st_gid) == 0);
        else if (ok && ::fchown(out.fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // not a member of the old group: the file takes the caller's
        }
    }
    if (ok)
        step(write_all(out.fd, data));
    if (ok)
        step(::fsync(out.fd) == 0);
    step(out.close());
    if (!ok) {
        ::unlink(temp.c_str());
        return failed(temp, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return failed(target, e);
    }
    return {};
}

}  // namespace fileio
