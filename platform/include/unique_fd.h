// The one owner of a file descriptor: closed when its owner goes, moved but
// never copied.
#ifndef TVK48R_UNIQUE_FD_H
#define TVK48R_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>
#include <string>

namespace fileio {

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    // The descriptor, or -1 for none.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up to the caller, who closes it; -1 for none.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (errno as it was: a failure that matters
    // is checked by closing the released descriptor) and holds `fd`.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// What an opener that explains its refusals returns: the descriptor, and the
// message when the file is refused (empty when nothing is wrong; an opener
// may also give no descriptor and no message, as it says).
struct opened_fd {
    unique_fd fd;
    std::string error;
    explicit operator bool() const { return error.empty(); }
};

}  // namespace fileio

#endif
