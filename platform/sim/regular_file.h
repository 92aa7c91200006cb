// Reading the files a station reads (the station file, lspci dumps) through
// the shared opener: only regular files, never blocking.
#ifndef TVK48R_SIM_REGULAR_FILE_H
#define TVK48R_SIM_REGULAR_FILE_H

#include "open_file.h"
#include "result.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

// The regular file `path` open for reading (links followed only as the
// kernel's rule allows), or no descriptor with what is wrong ("No such file
// or directory", "Is a directory", "not a regular file").
inline fileio::opened_fd open_regular(const std::string& path)
{
    fileio::unique_fd fd(fileio::open_regular(path, O_RDONLY));
    if (!fd)
        return {{}, fileio::open_error_text(errno)};
    return {std::move(fd), {}};
}

// The whole text of a file, in a buffer that is not cleared first.
struct file_text {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The whole regular file `path`, or a failure that says "cannot open
// <what>: <why>" or "cannot read <what>: <why>".
inline platform::result<file_text> read_regular_file(const std::string& path, const std::string& what)
{
    const fileio::opened_fd file = open_regular(path);
    if (!file)
        return platform::failure{"cannot open " + what + ": " + file.error};
    const int fd = file.fd.get();
    struct stat st {};
    ::fstat(fd, &st);
    // One read when the size holds; a file that grows meanwhile is read on.
    std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    file_text text;
    text.data = std::make_unique_for_overwrite<char[]>(room);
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
            return platform::failure{"cannot read " + what + ": " + std::strerror(errno)};
        }
        text.size += static_cast<std::size_t>(n);
    }
    return text;
}

}  // namespace sim

#endif
