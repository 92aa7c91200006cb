// The BIOS area through the physical memory device (host_pci.h); no libpci.
#include "host_pci.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {

fileio::opened_fd open_memory(const char* mem)
{
    fileio::unique_fd fd(::open(mem, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 1))))
        return {std::move(fd), {}};
    return {{}, S_ISDIR(st.st_mode) ? "a directory" : "neither a regular file nor the memory device /dev/mem"};
}

void load_bios_area(fileio::unique_fd fd, bios_area& area)
{
    area.fill(0);
    if (!fd)
        return;
    // The 12 bytes past 0xFFFFF lie above the first megabyte, which a
    // kernel with strict /dev/mem may refuse alone: read them on their own.
    constexpr std::size_t below_1mb = 0x100000 - bios_area_base;
    const std::size_t parts[][2] = {{0, below_1mb}, {below_1mb, bios_area_size - below_1mb}};
    for (const auto& [from, count] : parts) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(fd.get(), area.data() + from + got, count - got,
                                      static_cast<off_t>(bios_area_base + from + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got < count)
            std::fill(area.begin() + static_cast<std::ptrdiff_t>(from),
                      area.begin() + static_cast<std::ptrdiff_t>(from + count), 0);
    }
}

}  // namespace host
