// The check both fuzz targets make: a station text loads or is refused with
// a load error (any other exception, or a crash, is a finding); what loads
// is written back, and the written text loads again and is written the same.
#ifndef TVK48R_FUZZ_ROUND_TRIP_H
#define TVK48R_FUZZ_ROUND_TRIP_H

#include <cstdlib>
#include <string>

#include "station_impl.h"

inline void check_round_trip(const std::string& text, const std::string& base_dir)
{
    std::string written;
    try {
        sim::station_impl first;
        sim::read_station(first, text, base_dir);
        written = sim::write_station(first);
    } catch (const sim::load_error&) {
        return;
    }
    sim::station_impl second;
    try {
        sim::read_station(second, written, base_dir);
    } catch (const sim::load_error&) {
        std::abort();  // what we wrote does not load
    }
    if (sim::write_station(second) != written)
        std::abort();  // the second load lost or changed something
}

#endif
