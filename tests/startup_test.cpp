// Program start: the backend is opened at the first operation that needs it,
// and the station is written back only when the run changed it.
#include <algorithm>

#include "program_pages.h"
#include "station_builders.h"

namespace {

using namespace builders;
using pages::banner_120;
using pages::banner_121;

const std::map<std::string, std::string> no_backend = {{"TVK48R_STATION", ""}, {"TVK48R_PCI", ""}};

// The same run with no backend and on a station: the same output, status and
// trace, and the station file keeps its bytes.
TEST(startup, argument_pages_need_no_backend)
{
    for (const pages::no_argument_run& p : pages::no_argument_runs) {
        SCOPED_TRACE(p.program);
        runner::scratch box;
        box.set_station({{"extenders", {extender(0, 5, 1)}}});
        box.write("MAdr1.ext", structure_line(1, 0, 5));
        const std::string before = box.read("station.json");

        const runner::result alone = box.run(p.program, {}, no_backend);
        EXPECT_EQ(alone.out, p.out);
        EXPECT_EQ(alone.status, 1);
        EXPECT_EQ(alone.err, "");

        const runner::result on_station = box.run(p.program);
        EXPECT_EQ(on_station.out, p.out);
        EXPECT_EQ(on_station.status, 1);
        EXPECT_EQ(alone.trace, on_station.trace);
        EXPECT_FALSE(any_config_access(on_station));
        EXPECT_EQ(box.read("station.json"), before);
    }
}

// A run that reaches an access without a backend gets the platform's message
// and status there, before the access; what it printed before stays.
TEST(startup, the_first_access_without_a_backend_ends_the_run)
{
    struct access_case {
        const char* program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out;
        const char* message;  // part of standard error
    };
    std::map<std::string, std::string> missing_station = no_backend;
    missing_station["TVK48R_STATION"] = "missing.json";
    const access_case cases[] = {
        {"tvkrpon", {"1"}, no_backend, banner_121, "no platform backend selected"},
        {"tvkrutil", {"1"}, no_backend, banner_120, "no platform backend selected"},
        {"tvkrchc", {"1"}, no_backend, "", "no platform backend selected"},
        {"tvkrbp", {"1"}, no_backend, banner_120, "no platform backend selected"},
        {"tvkrccfg", {"1"}, no_backend, banner_121, "no platform backend selected"},
        {"tvkrinit", {}, no_backend, "", "no platform backend selected"},
        {"tvkrpon", {"1"}, {{"TVK48R_STATION", "station.json"}, {"TVK48R_PCI", "auto"}}, banner_121,
         TVK48R_HARDWARE ? "more than one platform backend selected"
                         : "TVK48R_PCI is set, but this build has no hardware backend"},
        {"tvkpause", {"0", "1"}, missing_station, "Press 'Q' to Quit!...............\n",
         "missing.json: cannot open station file"},
    };
    for (const access_case& c : cases) {
        SCOPED_TRACE(c.program);
        runner::scratch box;
        box.write("MAdr1.ext", structure_line(1, 0, 5));
        const runner::result r = box.run(c.program, c.args, c.env);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(any_config_access(r));
        EXPECT_EQ(count_lines(r, "wait"), 0u) << "no wait traced that was not made";
    }
}

// Blanks and key order that the station's writer does not produce.
std::string hand_written(const nlohmann::json& station) { return "\n  " + station.dump(5) + "  \n\n"; }

TEST(startup, the_station_is_written_back_only_when_the_run_changed_it)
{
    struct write_back_case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        bool changed;
    };
    const write_back_case cases[] = {
        {"an allocation and nothing else", "tvkrchc", {}, false},
        {"reads alone", "tvkrchk", {}, false},
        {"a structure file that does not open", "tvkrpon", {"2"}, false},
        {"an LED switched on", "tvkrlgo", {"1"}, true},
        {"a beep and the clock", "tvkrbp", {"1"}, true},
    };
    // No function answers on buses 0 to 4, so the sweep writes nothing.
    const nlohmann::json station = {{"extenders", {extender(6, 5, 1)}}};
    for (const write_back_case& c : cases) {
        SCOPED_TRACE(c.what);
        runner::scratch box;
        const std::string text = hand_written(station);
        box.write("station.json", text);
        box.write("MAdr1.ext", structure_line(1, 6, 5));
        const runner::result r = box.run(c.program, c.args);
        EXPECT_EQ(r.err, "");
        if (c.changed) {
            EXPECT_NE(box.read("station.json"), text);
            EXPECT_NE(box.station(), nlohmann::json::parse(text));
        } else {
            EXPECT_EQ(box.read("station.json"), text);
        }
        EXPECT_EQ(box.dir_names(), (std::vector<std::string>{"MAdr1.ext", "station.json", "station.json.lock",
                                                             "trace.txt"}));
    }
}

}  // namespace
