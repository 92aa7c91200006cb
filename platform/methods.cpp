// The backend table, as pciutils' pci_methods[]: one row per backend, each
// selected by an environment variable whose value it is opened with.
#include "methods.h"

#include <cstdlib>
#include <vector>

#include "host.h"
#include "sim.h"

namespace platform {
namespace {

struct method {
    const char* variable;  // selects the backend; its value is the backend's argument
    result<std::unique_ptr<backend>> (*open)(const std::string& value);
    const char* use;  // completes "set VARIABLE ..." in the message when nothing is selected
};

const method methods[] = {
    {station_variable, sim::open_station,
     "to a station file to run on the simulated test station (see docs/station.md; installed under share/doc/tvk48r/)"},
#if TVK48R_HARDWARE
    {host::method_variable, host::open_hardware,
     "to a libpci access method (auto, linux-sysfs, intel-conf1, ...) to run on this machine's PCI hardware "
     "(see docs/hardware.md; installed under share/doc/tvk48r/)"},
#endif
};

// The rows whose variable is set and not empty.
std::vector<const method*> selected_methods()
{
    std::vector<const method*> selected;
    for (const method& m : methods)
        if (const char* value = std::getenv(m.variable); value && *value)
            selected.push_back(&m);
    return selected;
}

// Whether the environment selects the backend that this build leaves out.
bool left_out_selected()
{
#if TVK48R_HARDWARE
    return false;
#else
    const char* value = std::getenv(host::method_variable);
    return value && *value;
#endif
}

}  // namespace

bool backend_selected() { return left_out_selected() || !selected_methods().empty(); }

result<std::unique_ptr<backend>> open_selected_backend(bool console_when_none)
{
    // Selecting the backend that this build leaves out is an error of its
    // own, whatever else is selected.
    if (left_out_selected())
        return failure{std::string(host::method_variable) +
                       " is set, but this build has no hardware backend (configured with -DTVK48R_HARDWARE=OFF)"};
    const std::vector<const method*> selected = selected_methods();
    if (selected.size() == 1)
        return selected[0]->open(std::getenv(selected[0]->variable));

    if (selected.empty() && console_when_none)
        return host::open_console();
    std::string error;
    if (selected.empty()) {
        error = "no platform backend selected:";
        const char* separator = " set ";
        for (const method& m : methods) {
            error += separator + std::string(m.variable) + " " + m.use;
            separator = ", or set ";
        }
    } else {
        error = "more than one platform backend selected:";
        const char* separator = " ";
        for (const method* m : selected) {
            error += separator + std::string(m->variable);
            separator = " and ";
        }
        error += "; set only one";
    }
    return failure{error};
}

}  // namespace platform
