// Fuzz target: the lspci dump import.  A dump that imports gives a station
// that is written back and loads again to the same state.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station_impl.h"

namespace {
// The dump lives in a memory file, named by its /proc/self/fd path.
int dump_fd()
{
    static const int fd = ::memfd_create("lspci-dump", MFD_CLOEXEC);
    return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = dump_fd();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    const std::string station = R"({"lspci": "/proc/self/fd/)" + std::to_string(fd) + R"("})";
    std::string written;
    try {
        sim::station_impl first;
        sim::read_station(first, station, "/");
        written = sim::write_station(first);
    } catch (const sim::load_error&) {
        return 0;
    }
    sim::station_impl second;
    try {
        sim::read_station(second, written, "/");
    } catch (const sim::load_error&) {
        std::abort();
    }
    if (sim::write_station(second) != written)
        std::abort();
    return 0;
}
