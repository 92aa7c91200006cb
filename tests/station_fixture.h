// In-process tests on a simulated station built from a station document:
// the station is the platform backend while the test runs, and the trace is
// captured.
#ifndef TVK48R_TESTS_STATION_FIXTURE_H
#define TVK48R_TESTS_STATION_FIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "station.h"
#include "station_parts.h"

namespace builders {

// The station's state as `save` writes it, as a document.
inline nlohmann::ordered_json saved_json(const sim::station& s) { return nlohmann::ordered_json::parse(s.text()); }

class station_test : public ::testing::Test {
protected:
    std::unique_ptr<sim::station> machine;

    // Makes `station` the backend; false (with a test failure) when the
    // document is not a valid station.
    bool use(json station)
    {
        // The lists of a station written as braced lists of one part.
        if (station.is_object())
            for (const char* list : {"root", "extenders", "faults", "keys"})
                if (station.contains(list))
                    station[list] = as_list(std::move(station[list]));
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
    void TearDown() override
    {
        platform::trace_capture(false);
        platform::install(nullptr);
    }
    lines trace() { return platform::trace_take(); }
};

}  // namespace builders

#endif
