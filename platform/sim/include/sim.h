// The simulated test station as a row of the backend table.  Everything
// else of the simulator (its model, its file format) stays
// inside platform/sim.
#ifndef TVK48R_SIM_H
#define TVK48R_SIM_H

#include <memory>
#include <string>

#include "platform_backend.h"

namespace sim {

// How long a program waits for another run on the same station to end.
inline constexpr int station_lock_wait_ms = 10'000;

// Loads the station file at `path` (docs/station.md) under the station's
// lock; the station is written back to it when the program ends.  A failure
// with the message when the file cannot be opened, read or written back, is
// not a valid station, or another run holds it for `lock_wait_ms`.
platform::result<std::unique_ptr<platform::backend>> open_station(const std::string& path, int lock_wait_ms);
platform::result<std::unique_ptr<platform::backend>> open_station(const std::string& path);

}  // namespace sim

#endif
