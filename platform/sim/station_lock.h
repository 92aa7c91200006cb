// One program at a time on a station file: an exclusive lock held from the
// load to the write-back, so that two runs never interleave their effects.
#ifndef TVK48R_SIM_STATION_LOCK_H
#define TVK48R_SIM_STATION_LOCK_H

#include <string>

#include "sim.h"
#include "unique_fd.h"

namespace sim {

// Takes the exclusive lock of the station `path`, whose file (symbolic links
// resolved) is `target`: on "<target>.lock", which every user can take
// (created with mode 0666, opened for reading where it cannot be opened for
// writing; never through a link, never anything but a regular file).  Where
// the lock file does not exist and the directory takes no new file, the
// station is written back in place, so the station file itself is locked.
// Waits at most `wait_ms` for another run.  Returns the descriptor that
// holds the lock, or none with the message.
fileio::opened_fd lock_station(const std::string& path, const std::string& target,
                               int wait_ms = station_lock_wait_ms);

}  // namespace sim

#endif
