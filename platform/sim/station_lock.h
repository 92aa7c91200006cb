// One program at a time on a station file: an exclusive lock held from the
// load to the write-back, so that two runs never interleave their effects.
#ifndef TVK48R_SIM_STATION_LOCK_H
#define TVK48R_SIM_STATION_LOCK_H

#include <string>

namespace sim {

// How long a program waits for another run on the same station to end.
inline constexpr int station_lock_wait_ms = 10'000;

// Takes the exclusive lock of the station at `path`: on "<file>.lock" beside
// the file that `path` names (after symbolic links), or on the station file
// itself where that directory takes no new file (the station is then
// written in place, so the locked file stays the station).  Returns the
// descriptor that holds it, or -1 with a message in `error`.
int lock_station(const std::string& path, std::string& error, int wait_ms = station_lock_wait_ms);

}  // namespace sim

#endif
