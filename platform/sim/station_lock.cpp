#include "station_lock.h"

#include <cstring>

#include "file_lock.h"
#include "open_file.h"
#include "shown_text.h"

namespace sim {

fileio::opened_fd lock_station(const std::string& path, const std::string& target, int wait_ms)
{
    // A new lock file is made usable by every user whatever the umask; an
    // existing one is opened for reading where writing is not allowed.
    // Where none can be made the write-back cannot make a new file either:
    // it writes the station in place, so its lock stays on the station file.
    fileio::lock_options options;
    options.mode = 0666;
    options.exact_mode = true;
    options.read_write = true;
    options.fallback = target;
    fileio::lock_result r = fileio::lock_exclusive(target + ".lock", wait_ms, options);
    switch (r.failure) {
    case fileio::lock_failure::none: return {std::move(r.fd), {}};
    case fileio::lock_failure::open:
    case fileio::lock_failure::owner:  // not asked for
        return {{}, text::shown(r.path) + ": cannot open the station's lock file: " + fileio::open_error_text(r.error)};
    case fileio::lock_failure::lock:
        return {{}, text::shown(r.path) + ": cannot lock the station: " + std::strerror(r.error)};
    case fileio::lock_failure::busy: break;
    }
    return {{}, text::shown(path) + ": the station is in use by another program (no lock on " + text::shown(r.path) +
                    " within " + fileio::wait_text(wait_ms) + ")"};
}

}  // namespace sim
