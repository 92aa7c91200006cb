// tvkrbp and tvkrbp2 run as processes.
#include "banner.h"
#include "program_pages.h"
#include "station_builders.h"

namespace {

using namespace builders;

const std::string& banner = pages::banner_120;

// The module-register writes and the waits, in order: "38" for a write of
// 0x38, "w300" for a wait of 300 ms.
lines beep_events(const runner::result& r, const std::string& slot)
{
    using kind = trace_lines::register_access::kind;
    lines events;
    for (const trace_lines::register_access& a : trace_lines::register_accesses(r.trace)) {
        // A value of up to ten digits, the "w" and the terminator fit in 16 bytes.
        char event[16];
        // A wait counts whatever slot was asked for. A write counts only if it is not port I/O and
        // goes to register 2 of the given slot; everything else in the trace is skipped.
        if (a.what == kind::wait)
            std::snprintf(event, sizeof event, "w%u", a.value);
        else if (a.what == kind::write && !a.io && a.slot == slot && a.reg == 2)
            std::snprintf(event, sizeof event, "%02x", a.value);
        else
            continue;
        events.emplace_back(event);
    }
    return events;
}

// Each test starts with one extender at bus 2, device 10, traced as slot 02:0a.0. No structure
// file is there yet, so a test writes the MAdr file it needs before it runs a program.
class beeper : public ::testing::Test {
protected:
    runner::scratch box;
    void SetUp() override { box.set_station({{"extenders", {extender(2, 10, 1, nullptr)}}}); }
};

struct beep_case {
    const char* program;
    std::vector<std::string> args;
    lines events;
};

TEST_F(beeper, frequency_and_time)
{
    // The file's module-address field differs from the argument: only its
    // bus and device count.
    box.write("MAdr1.ext", "1 0x03 0x02 0x0A 0x01 0x02 0x00 0x00\r\n");
    // The first write is 0x38 plus the low three bits of the second argument, the next 0x28 plus
    // the same bits: 12 is binary 1100, which leaves 4 and gives 3c and 2c, and -1 leaves 7. The
    // text "x" counts as 0. A missing time means 300 ms, -5 gives 100, and 0 leaves no wait in the
    // trace. tvkrbp2 runs the whole sequence twice.
    const beep_case cases[] = {
        {"tvkrbp", {"1"}, {"38", "w300", "28", "w300"}},
        {"tvkrbp", {"1", "3", "50"}, {"3b", "w50", "2b", "w50"}},
        {"tvkrbp", {"1", "12"}, {"3c", "w300", "2c", "w300"}},
        {"tvkrbp", {"1", "7"}, {"3f", "w300", "2f", "w300"}},
        {"tvkrbp", {"1", "-1"}, {"3f", "w300", "2f", "w300"}},
        {"tvkrbp", {"1", "4"}, {"3c", "w300", "2c", "w300"}},
        {"tvkrbp", {"1", "x", "-5"}, {"38", "w100", "28", "w100"}},
        {"tvkrbp", {"1", "0", "0", "extra"}, {"38", "28"}},
        {"tvkrbp2", {"1"}, {"38", "w300", "28", "w300", "38", "w300", "28", "w300"}},
        {"tvkrbp2", {"1", "1", "20"}, {"39", "w20", "29", "w20", "39", "w20", "29", "w20"}},
    };
    for (const beep_case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        const runner::result r = box.run(c.program, c.args);
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(beep_events(r, "02:0a.0"), c.events);
    }
}

// Times are on the simulated clock, in steps of 40 ms: on at 0, off at 40, on again at 80, and the
// last wait ends at 160. Frequency 10 is the low four bits of 0x3a, the byte that switches the
// beep on for argument 2.
TEST_F(beeper, beeps_reach_the_extender)
{
    box.write("MAdr1.ext", structure_line(1, 2, 10));
    box.run("tvkrbp2", {"1", "2", "40"});
    const json beeps = box.station()["extenders"][0]["beeps"];
    ASSERT_EQ(beeps.size(), 2u);
    EXPECT_EQ(runner::number(beeps[0]["on_ms"]), 0u);
    EXPECT_EQ(runner::number(beeps[0]["off_ms"]), 40u);
    EXPECT_EQ(runner::number(beeps[1]["on_ms"]), 80u);
    EXPECT_EQ(runner::number(beeps[1]["freq"]), 10u);
    EXPECT_EQ(runner::number(box.station()["clock_ms"]), 160u);
}

TEST_F(beeper, module_address_selects_the_file)
{
    // The file name takes the low byte of the argument in upper-case hex without padding: 26 is
    // 1A, 256 is 0x100 and leaves 0, and text that is no number counts as 0.
    for (const auto& [arg, file] : {std::pair{"26", "MAdr1A.ext"}, std::pair{"256", "MAdr0.ext"},
                                    std::pair{"abc", "MAdr0.ext"}}) {
        SCOPED_TRACE(arg);
        // A new box for each argument holds just the one file, so a program that looked for
        // another name would find no structure file and end with status 2.
        runner::scratch other;
        other.set_station({{"extenders", {extender(2, 10, 1, nullptr)}}});
        other.write(file, structure_line(1, 2, 10));
        const runner::result r = other.run("tvkrbp", {arg, "0", "0"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(beep_events(r, "02:0a.0"), (lines{"38", "28"}));
    }
}

TEST_F(beeper, errors)
{
    const std::string damaged = "TVK48R Initialization Error : Bad Structure File!\n";

    struct error_case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        const char* file;  // MAdr1.ext; null: none; "/": a directory; "|": a FIFO
        std::string out;   // after the banner
        int status;
    };
    const error_case cases[] = {
        {"no file", "tvkrbp", {"1"}, nullptr, "", 2},
        {"no file", "tvkrbp2", {"1"}, nullptr, "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"directory at the name", "tvkrbp", {"1"}, "/", "", 2},
        {"directory at the name", "tvkrbp2", {"1"}, "/", "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"FIFO at the name", "tvkrbp", {"1"}, "|", "", 2},
        {"FIFO at the name", "tvkrbp2", {"1"}, "|", "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"no device field", "tvkrbp", {"1"}, "1 0x01 0x02\r\n", damaged, 2},
        {"no device field", "tvkrbp2", {"1"}, "1 0x01 0x02\r\n", damaged, 2},
        {"empty file", "tvkrbp2", {"1"}, "", damaged, 2},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + ": " + c.what);
        runner::scratch other;
        // The extender sits at bus 0, device 0, where a beep sent to a zeroed address would land.
        other.set_station({{"extenders", {extender(0, 0, 1, nullptr)}}});
        // The comparison goes through std::string because == on two const char* compares pointers.
        // The null test has to come first, since a string cannot be built from null.
        if (c.file && (std::string(c.file) == "/" || std::string(c.file) == "|")) {
            ASSERT_TRUE(put_not_a_file(other.dir() / "MAdr1.ext",
                                       std::string(c.file) == "/" ? not_a_file::directory : not_a_file::fifo));
        } else if (c.file) {
            other.write("MAdr1.ext", c.file);
        }
        const runner::result r = other.run(c.program, c.args);
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(any_config_access(r)) << "no beep to an address that was never read";
    }

    // Each program has its own text.
    box.set_station({{"faults", {{{"op", "alloc"}, {"tag", "name_buffer"}}}}});
    // This test never writes MAdr1.ext into box, yet the status is 253 and not the 2 of a missing
    // file: the failed allocation ends the program before the file matters.
    for (const auto& [program, message] :
         {std::pair{"tvkrbp", "TVK48R Initialization Error : tvk48r: out of memory.\n"},
          std::pair{"tvkrbp2", "TVK48R Initialization Error : tvk48r: out of memory.\n"}}) {
        SCOPED_TRACE(program);
        const runner::result r = box.run(program, {"1"});
        EXPECT_EQ(r.out, banner + message);
        EXPECT_EQ(r.status, 253);
        EXPECT_FALSE(any_config_access(r));
    }
}

TEST_F(beeper, a_line_that_ends_after_the_device_will_do)
{
    // Four fields are enough because the device is the fourth. The errors test stops after the
    // third and gets the bad-structure message.
    box.write("MAdr1.ext", "1 0x01 0x02 0x0A\r\n");
    for (const char* program : {"tvkrbp", "tvkrbp2"}) {
        SCOPED_TRACE(program);
        const runner::result r = box.run(program, {"1", "0", "5"});
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.status, 0);
        const lines pair = {"38", "w5", "28", "w5"};
        lines expected = pair;
        if (std::string(program) == "tvkrbp2")
            expected.insert(expected.end(), pair.begin(), pair.end());
        EXPECT_EQ(beep_events(r, "02:0a.0"), expected);
    }
}

// The results of the tunnel writes are not looked at.
TEST_F(beeper, failed_writes_still_end_with_status_0)
{
    box.write("MAdr1.ext", structure_line(1, 2, 10));
    box.set_station({{"extenders", {extender(2, 10, 1, nullptr)}},
                     {"faults", {{{"op", "write"}, {"offset", "0x38"}, {"status", "0x87"}}}}});
    for (const char* program : {"tvkrbp", "tvkrbp2"}) {
        SCOPED_TRACE(program);
        const runner::result r = box.run(program, {"1", "0", "5"});
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.status, 0);
        // The 38 after the slot is the configuration offset named in the fault, while the 38 that
        // ends the value is the byte that switches the beep on. tvkrbp sends that byte once and
        // tvkrbp2 twice, and the waits still run in full after the failure.
        EXPECT_EQ(count_lines(r, "cfg wr 4 02:0a.0 38 v=00000338 st=87 cf=1"),
                  std::string(program) == "tvkrbp" ? 1u : 2u);
        EXPECT_EQ(count_lines(r, "wait 5"), std::string(program) == "tvkrbp" ? 2u : 4u);
    }
    EXPECT_TRUE(box.station()["extenders"][0]["beeps"].empty());
}

}  // namespace
