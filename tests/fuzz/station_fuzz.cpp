// Fuzz target: the station loader.  Whatever it accepts it writes back, and
// what it writes back loads again to the same state (written the same).
// Refusals are fine; any other exception or a crash is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string written;
    try {
        sim::station_impl first;
        // No dump is reachable: a relative "lspci" path ends in a refusal.
        sim::read_station(first, text, "/nonexistent");
        written = sim::write_station(first);
    } catch (const sim::load_error&) {
        return 0;
    }
    sim::station_impl second;
    try {
        sim::read_station(second, written, "/nonexistent");
    } catch (const sim::load_error&) {
        std::abort();  // what we wrote does not load
    }
    if (sim::write_station(second) != written)
        std::abort();  // the second load lost or changed something
    return 0;
}
