// Fuzz target: the station loader, on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // No dump is reachable: a relative "lspci" path ends in a refusal.
    check_round_trip(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent");
    return 0;
}
