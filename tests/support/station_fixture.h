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
nlohmann::ordered_json saved_json(const sim::station& s);

class station_test : public ::testing::Test {
protected:
    std::unique_ptr<sim::station> machine;

    // Makes `station` the backend; false (with a test failure) when the
    // document is not a valid station.
    bool use(json station);
    void TearDown() override;
    lines trace();
};

}  // namespace builders

#endif
