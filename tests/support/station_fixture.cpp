/*
 * Turns a station document into a simulated station that serves as the platform backend with
 * tracing on; teardown undoes both.
 */
#include "station_fixture.h"

#include <utility>

namespace builders {

nlohmann::ordered_json saved_json(const sim::station& s) { return nlohmann::ordered_json::parse(s.text()); }

bool station_test::use(json station)
{
    // The lists of a station written as braced lists of one part.
    if (station.is_object())
        for (const char* list : {"root", "extenders", "faults", "keys"})
            if (station.contains(list))
                station[list] = as_list(std::move(station[list]));
    // Uninstalled before `machine` is reassigned, which destroys the station that an earlier call
    // may have installed.
    platform::install(nullptr);
    auto parsed = sim::station::parse(station.dump(), "station", ".");
    machine = std::move(parsed.value);
    EXPECT_TRUE(machine) << parsed.error;
    if (!machine)
        return false;
    platform::install(machine.get());
    platform::trace_capture(true);
    return true;
}

void station_test::TearDown()
{
    platform::trace_capture(false);
    // Members die after TearDown, so the platform lets go of the station first.
    platform::install(nullptr);
}

lines station_test::trace() { return platform::trace_take(); }

}  // namespace builders
