// Fuzz target: the lspci dump import, on any dump.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The dump lives in a memory file, named by its /proc/self/fd path.
    static const int fd = ::memfd_create("lspci-dump", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    check_round_trip(R"({"lspci": "/proc/self/fd/)" + std::to_string(fd) + R"("})", "/");
    return 0;
}
