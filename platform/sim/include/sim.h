// The simulated test station as a row of the backend table.  Everything
// else of the simulator (its model, its file format, nlohmann-json) stays
// inside platform/sim.
#ifndef TVK48R_SIM_H
#define TVK48R_SIM_H

#include <memory>
#include <string>

#include "platform_backend.h"

namespace sim {

// Loads the station file at `path` (docs/station.md); the station is
// written back to it when the program ends.  Null, with a message in
// `error`, when the file cannot be read or is not a valid station.
std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error);

}  // namespace sim

#endif
