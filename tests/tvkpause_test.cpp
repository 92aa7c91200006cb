// tvkpause runs as a process on stations with scripted keys.
#include "banner.h"
#include "station_builders.h"

namespace {

using namespace builders;

const std::string quit_prompt = "Press 'Q' to Quit!...............\n";
const std::string continue_prompt = "Press 'Y' to Continue!...............\n";
const std::string help_page = std::string("Usage: tvkpause [Mode] [Delay]\n"
                                          "  [Mode]: 0: Exit If user press 'Q'\n"
                                          "          1: Exit If user press 'Y'\n"
                                          "  [Delay]: Delay Time in Second\n"
                                          "  for example : tvkpause 0 2\n"
                                          "    Wait User Press 'Q' if they want to exit\n"
                                          "    If User Didn't press 'Q', exit the program after 2 second\n") +
                              maker_line;

json key(unsigned at_ms, const char* name) { return {{"at_ms", at_ms}, {"key", name}}; }

// The trace of `steps` one-second steps, the last of which finds a key when
// `code` (the key read, two hex digits) is given.
lines steps_trace(int steps, const char* code = nullptr)
{
    lines trace;
    for (int i = 1; i <= steps; ++i) {
        trace.emplace_back("wait 1000");
        trace.emplace_back(code && i == steps ? "key hit 1" : "key hit 0");
    }
    if (code)
        trace.push_back(std::string("key read ") + code);
    return trace;
}

class tvkpause : public ::testing::Test {
protected:
    runner::scratch box;

    runner::result run(const std::vector<std::string>& args, const std::vector<json>& keys)
    {
        box.set_station({{"keys", json(keys)}});
        return box.run("tvkpause", args);
    }
    // The codes each key has given, in file order, after the run.
    std::vector<unsigned long> codes_taken()
    {
        std::vector<unsigned long> taken;
        const json station = box.station();
        for (const json& k : station["keys"])
            taken.push_back(k.contains("read") ? runner::number(k["read"]) : 0);
        return taken;
    }
};

struct pause_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<json> keys;
    std::string out;
    lines trace;
    int status;
    std::vector<unsigned long> taken;
};

TEST_F(tvkpause, waits_for_the_awaited_key)
{
    const pause_case cases[] = {
        {"Q in the third second", {"0", "5"}, {key(2500, "Q")}, quit_prompt, steps_trace(3, "51"), 1, {1}},
        {"q in the third second", {"0", "5"}, {key(2500, "q")}, quit_prompt, steps_trace(3, "71"), 1, {1}},
        {"another key", {"0", "5"}, {key(1200, "x")}, quit_prompt, steps_trace(2, "78"), 0, {1}},
        {"no Delay, y", {"1"}, {key(400, "y")}, continue_prompt, steps_trace(1, "79"), 1, {1}},
        {"no Delay, Y", {"1"}, {key(999, "Y")}, continue_prompt, steps_trace(1, "59"), 1, {1}},
        {"no Delay, nothing", {"1"}, {}, continue_prompt, steps_trace(1), 0, {}},
        {"no Delay, key after the second", {"1"}, {key(1001, "y")}, continue_prompt, steps_trace(1), 0, {0}},
        {"the other mode's letter", {"1", "5"}, {key(0, "Q")}, continue_prompt, steps_trace(1, "51"), 0, {1}},
        {"Y in mode 0", {"0", "5"}, {key(0, "y")}, quit_prompt, steps_trace(1, "79"), 0, {1}},
        {"Delay 0", {"0", "0"}, {key(1500, "q")}, quit_prompt, steps_trace(1), 0, {0}},
        {"Delay -3", {"0", "-3"}, {key(1500, "q")}, quit_prompt, steps_trace(1), 0, {0}},
        {"key at the end of the last second", {"0", "3"}, {key(3000, "Q")}, quit_prompt, steps_trace(3, "51"), 1, {1}},
        {"key just after the last second", {"0", "3"}, {key(3001, "Q")}, quit_prompt, steps_trace(3), 0, {0}},
        {"key waiting before start", {"0", "5"}, {key(0, "Q")}, quit_prompt, steps_trace(1, "51"), 1, {1}},
        {"function key", {"0", "5"}, {key(1500, "F10")}, quit_prompt, steps_trace(2, "00"), 0, {1}},
        {"one keystroke taken", {"0", "5"}, {key(100, "x"), key(100, "Q")}, quit_prompt, steps_trace(1, "78"), 0,
         {1, 0}},
        {"mode 2", {"2", "5"}, {key(1500, "q")}, "", steps_trace(2, "71"), 0, {1}},
        {"mode 2 runs out", {"2", "2"}, {}, "", steps_trace(2), 0, {}},
        {"negative mode", {"-1", "5"}, {key(0, "y")}, "", steps_trace(1, "79"), 0, {1}},
        {"mode 7, y", {"7"}, {key(0, "y")}, help_page, steps_trace(1, "79"), 1, {1}},
        {"mode 7, q", {"7", "2"}, {key(1500, "q")}, help_page, steps_trace(2, "71"), 0, {1}},
        {"mode 3 runs out", {"3", "2"}, {}, help_page, steps_trace(2), 0, {}},
        {"mode of text", {"abc", "5"}, {key(0, "Q")}, quit_prompt, steps_trace(1, "51"), 1, {1}},
        {"numbers end at other text", {" +1x", "2s"}, {}, continue_prompt, steps_trace(2), 0, {}},
        {"extra arguments", {"0", "1", "9"}, {}, quit_prompt, steps_trace(1), 0, {}},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.what);
        const runner::result r = run(c.args, c.keys);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.trace, c.trace);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(codes_taken(), c.taken);
        EXPECT_EQ(runner::number(box.station()["clock_ms"]), 1000u * (c.trace.size() / 2));
    }
}

// Without a Mode there is nothing to await: the help page, no wait, no key
// taken, status 0.
TEST_F(tvkpause, without_arguments_shows_the_help_page)
{
    const runner::result r = run({}, {key(0, "y")});
    EXPECT_EQ(r.out, help_page);
    EXPECT_EQ(r.trace, lines{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(codes_taken(), std::vector<unsigned long>{0});
}

// It makes no PCI access, so without a backend it runs on this machine's
// console and clock: here standard input is /dev/null, and its end is no key.
TEST_F(tvkpause, runs_on_the_console_without_a_backend)
{
    box.set_station({{"keys", json::array({key(0, "Q")})}});
    const runner::result r = box.run("tvkpause", {"0"}, {{"TVK48R_STATION", ""}, {"TVK48R_PCI", ""}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, quit_prompt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.trace, steps_trace(1));
    EXPECT_EQ(codes_taken(), std::vector<unsigned long>{0}) << "the station is not used";
}

}  // namespace
