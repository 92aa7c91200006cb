// Reading the files a station reads (the station file, lspci dumps) through
// the shared opener: only regular files, never blocking.
#ifndef TVK48R_SIM_REGULAR_FILE_H
#define TVK48R_SIM_REGULAR_FILE_H

#include "open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

// A descriptor open for reading on the regular file `path` (links followed
// only as the kernel's rule allows), or -1 with `why` saying what is wrong
// ("No such file or directory", "Is a directory", "not a regular file").
inline int open_regular(const std::string& path, std::string& why)
{
    const int fd = fileio::open_regular(path, O_RDONLY);
    if (fd < 0)
        why = fileio::open_error_text(errno);
    return fd;
}

// The whole text of a file, in a buffer that is not cleared first.
struct file_text {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole regular file `path` into `text`.  Returns "" when done,
// else "cannot open <what>: <why>" or "cannot read <what>: <why>".
inline std::string read_regular_file(const std::string& path, file_text& text, const std::string& what)
{
    std::string why;
    const int fd = open_regular(path, why);
    if (fd < 0)
        return "cannot open " + what + ": " + why;
    struct stat st {};
    ::fstat(fd, &st);
    // One read when the size holds; a file that grows meanwhile is read on.
    std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    text.data = std::make_unique_for_overwrite<char[]>(room);
    text.size = 0;
    for (;;) {
        if (text.size == room) {
            auto more = std::make_unique_for_overwrite<char[]>(2 * room);
            std::memcpy(more.get(), text.data.get(), text.size);
            text.data = std::move(more);
            room *= 2;
        }
        const ssize_t n = ::read(fd, text.data.get() + text.size, room - text.size);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            ::close(fd);
            return "cannot read " + what + ": " + why;
        }
        text.size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace sim

#endif
