// The attaching programs run as processes: tvkrpon, tvkrpoff, tvkrlgo,
// tvkrlng, tvkrloff, tvkrexit, tvkrutil and tvkrchc.
#include <sys/stat.h>

#include <optional>

#include "banner.h"
#include "program_pages.h"
#include "station_builders.h"
#include "unprivileged.h"

namespace {

using namespace builders;

using pages::banner_120;
using pages::banner_121;

const std::string not_found_1 =
    "TVK48R Not Found at Addr[1]!\n"
    "TVK48R Exit Error : TVK48R Had Not Been Initialized!\n";
const std::string cant_open = "TVK48R Initialization Error : Can't Open File!\n";

// Hand-written structure file for the extender at 00:05: a release with
// rewrite turns it into the written form.
const std::string hand_written = "1 1 0 5 0 1 1 1\n";
const std::string written = structure_line(1, 0, 5);

struct frame_program {
    const char* name;
    const std::string* banner;
};

const frame_program frame_programs[] = {
    {"tvkrpon", &banner_121},  {"tvkrpoff", &banner_121}, {"tvkrlgo", &banner_120}, {"tvkrlng", &banner_120},
    {"tvkrloff", &banner_120}, {"tvkrexit", &banner_120}, {"tvkrutil", &banner_120},
};

class attaching : public ::testing::Test {
protected:
    runner::scratch box;

    void SetUp() override { box.set_station({{"extenders", {extender(0, 5, 1)}}}); }

    unsigned long control() const { return runner::number(box.station()["extenders"][0]["control"]); }
};

TEST_F(attaching, no_argument_prints_the_help_page)
{
    box.write("MAdr1.ext", written);
    for (const pages::no_argument_run& p : pages::no_argument_runs) {
        SCOPED_TRACE(p.program);
        const runner::result r = box.run(p.program);
        EXPECT_EQ(r.out, p.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(any_config_access(r));
    }
}

// A directory, FIFO or device named like the structure file is a file that
// does not open, as a missing one (and a FIFO is not waited on).
TEST_F(attaching, structure_file_that_does_not_open_is_not_found)
{
    std::vector<std::optional<not_a_file>> kinds = {std::nullopt};
    kinds.insert(kinds.end(), std::begin(not_files), std::end(not_files));
    for (const std::optional<not_a_file>& kind : kinds) {
        const std::string what = kind ? describe(*kind) : "missing";
        std::filesystem::remove_all(box.dir() / "MAdr1.ext");
        if (kind) {
            ASSERT_TRUE(put_not_a_file(box.dir() / "MAdr1.ext", *kind));
        }
        const std::filesystem::file_type left = std::filesystem::symlink_status(box.dir() / "MAdr1.ext").type();
        for (const frame_program& p : frame_programs) {
            SCOPED_TRACE(std::string(p.name) + ", " + what);
            const runner::result r = box.run(p.name, {"1"});
            EXPECT_EQ(r.out, *p.banner + cant_open + not_found_1);
            EXPECT_EQ(r.status, 2);
            EXPECT_FALSE(any_config_access(r));
            EXPECT_EQ(std::filesystem::symlink_status(box.dir() / "MAdr1.ext").type(), left) << "left as it was";
        }
        SCOPED_TRACE("tvkrchc, " + what);
        const runner::result r = box.run("tvkrchc", {"1"});
        EXPECT_EQ(r.out, cant_open + "TVK48R Not Found at Addr[1]!\n");
        EXPECT_EQ(r.status, 2);
    }
}

TEST_F(attaching, extender_not_answering_the_probe_is_not_found)
{
    // Nothing answers at 00:09; a damaged file is refused before any access.
    const std::pair<std::string, std::string> files[] = {
        {structure_line(1, 0, 9), ""},
        {"1 0x01 0x00\r\n", "TVK48R Initialization Error : Bad Structure File!\n"},
        {"", "TVK48R Initialization Error : Bad Structure File!\n"},
    };
    for (const auto& [file, message] : files) {
        box.write("MAdr1.ext", file);
        for (const frame_program& p : frame_programs) {
            SCOPED_TRACE(std::string(p.name) + " on " + file);
            const runner::result r = box.run(p.name, {"1"});
            EXPECT_EQ(r.out, *p.banner + message + not_found_1);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(box.read("MAdr1.ext"), file);
        }
        const runner::result r = box.run("tvkrchc", {"1"});
        EXPECT_EQ(r.out, message + "TVK48R Not Found at Addr[1]!\n");
        EXPECT_EQ(r.status, 2);
    }
}

struct action_case {
    const char* program;
    const char* control_before;
    std::string out;  // after the banner
    unsigned long control_after;
    lines control_writes;  // after the attachment's 3 and 2
    bool rewrites;
};

TEST_F(attaching, actions)
{
    const action_case cases[] = {
        {"tvkrlgo", "0x04", "", 0x05, {"303"}, true},
        {"tvkrlng", "0x01", "", 0x04, {"30c"}, true},
        {"tvkrloff", "0x05", "", 0x00, {"30a"}, true},
        {"tvkrexit", "0x55", "", 0x40, {"30a", "320"}, false},
        {"tvkrpoff", "0x55", "Addr[1] Power Turn off!\n", 0x14, {"380"}, true},
        {"tvkrutil", "0x14",
         "Bus[0x00] Dev[0x05]\n"
         "A[0x00] D[0x00000014]\n"
         "A[0x01] D[0x00000000]\n"
         "A[0x02] D[0x00000040]\n",
         0x14, {}, false},
    };
    for (const action_case& c : cases) {
        SCOPED_TRACE(c.program);
        box.set_station({{"extenders", {extender(0, 5, 1, card(), c.control_before)}}});
        box.write("MAdr1.ext", hand_written);
        const runner::result r = box.run(c.program, {"1"});
        const bool v121 = std::string(c.program).rfind("tvkrpo", 0) == 0;
        EXPECT_EQ(r.out, (v121 ? banner_121 : banner_120) + c.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(control(), c.control_after);
        lines expected{"303", "302"};
        if (std::string(c.program) != "tvkrpoff")  // its write goes through the ports
            expected.insert(expected.end(), c.control_writes.begin(), c.control_writes.end());
        EXPECT_EQ(register_writes(r, "00:05.0", 0), expected);
        EXPECT_EQ(box.read("MAdr1.ext"), c.rewrites ? written : hand_written);
    }
}

TEST_F(attaching, library_versions_show_in_the_tunnel_words)
{
    box.write("MAdr1.ext", written);
    const std::string idle = "cfg wr 4 00:05.0 38 v=00000500 st=00 cf=0";
    const std::string select = "cfg wr 4 00:05.0 38 v=00000a00 st=00 cf=0";
    for (const auto& [program, idle_words] : {std::pair{"tvkrpoff", 2}, std::pair{"tvkrloff", 1}}) {
        SCOPED_TRACE(program);
        const runner::result r = box.run(program, {"1"});
        // The attachment's first write: idle word(s), select, data 3.
        const lines expected_start = [&, idle_words = idle_words] {
            lines l(idle_words, idle);
            l.push_back(select);
            l.push_back("cfg wr 4 00:05.0 38 v=00000303 st=00 cf=0");
            return l;
        }();
        lines config = lines_starting(r.trace, "cfg ");
        config.resize(std::min(config.size(), expected_start.size()));
        EXPECT_EQ(config, expected_start);
    }
    // tvkrpoff's slot-power command goes through the configuration ports:
    // four words, no closing idle word.
    const runner::result r = box.run("tvkrpoff", {"1"});
    EXPECT_EQ(lines_starting(r.trace, "port "),
              (lines{"port out cf8 80002838", "port out cfc 00000500", "port out cf8 80002838", "port out cfc 00000500",
                     "port out cf8 80002838", "port out cfc 00000a00", "port out cf8 80002838",
                     "port out cfc 00000380"}));
}

TEST_F(attaching, module_address_selects_the_structure_file)
{
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1", "MAdr1.ext", 1},   {"10", "MAdrA.ext", 10},  {"255", "MAdrFF.ext", 255}, {"-1", "MAdrFF.ext", 255},
        {"256", "MAdr0.ext", 0}, {"abc", "MAdr0.ext", 0}, {" +26", "MAdr1A.ext", 26},
    };
    for (const auto& [arg, file, shown] : cases) {
        SCOPED_TRACE(arg);
        runner::scratch other;
        other.set_station({{"extenders", {extender(0, 5, 1)}}});
        other.write(file, written);
        const runner::result r = other.run("tvkrpoff", {arg, "ignored"});
        EXPECT_EQ(r.out, banner_121 + "Addr[" + std::to_string(shown) + "] Power Turn off!\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(attaching, name_buffer_out_of_memory)
{
    box.set_station({{"extenders", {extender(0, 5, 1)}}, {"faults", {{{"op", "alloc"}, {"tag", "name_buffer"}}}}});
    box.write("MAdr1.ext", written);
    const std::pair<const char*, std::string> cases[] = {
        {"tvkrpon", banner_121 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrpoff", banner_121 + "TVK48R Initialization Error : korvel: out of memory.\n"},
        {"tvkrlgo", banner_120 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrlng", banner_120 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrloff", banner_120 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrexit", banner_120 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrutil", banner_120 + "TVK48R Initialization Error : tvk48r: out of memory.\n"},
        {"tvkrchc", "TVK48R Initialization Error : TVK48R: out of memory.\n"},
    };
    for (const auto& [program, out] : cases) {
        SCOPED_TRACE(program);
        const runner::result r = box.run(program, {"1"});
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.status, 253);
        EXPECT_FALSE(any_config_access(r));
    }
    // tvkrchc takes its buffer before it looks at its arguments.
    EXPECT_EQ(box.run("tvkrchc").status, 253);
}

TEST_F(attaching, record_out_of_memory_is_not_found)
{
    box.set_station({{"extenders", {extender(0, 5, 1)}}, {"faults", {{{"op", "alloc"}, {"tag", "korvel_unit"}}}}});
    box.write("MAdr1.ext", written);
    const runner::result r = box.run("tvkrlgo", {"1"});
    EXPECT_EQ(r.out, banner_120 + "TVK48R Initialization Error : korvel: out of memory.\n" + not_found_1);
    EXPECT_EQ(r.status, 2);
}

struct power_case {
    const char* what;
    json slot;
    json faults;
    std::string out;  // after the banner
    int status;
    unsigned long control;
};

TEST_F(attaching, tvkrpon)
{
    // Reads at the tunnel: 1 the probe's read-back, 2 the card test, 3 the
    // power status after the wait.
    const auto status_read = [](const char* value) {
        return json::array({{{"op", "read"}, {"offset", "0x38"}, {"nth", 3}, {"times", 1}, {"value", value}}});
    };
    const power_case cases[] = {
        {"power good", card(), json::array(), "Addr[1] Power Turn on!\n", 0, 0x50},
        {"empty slot", nullptr, json::array(), "Power On Fail: No Card Exist on Slot.\n", 5, 0x10},
        {"one rail", card(true, {"+12V"}), json::array(), "Power Fail : +12V Short", 5, 0x50},
        {"two rails on one line", card(true, {"+3.3V", "+5V"}), json::array(),
         "Power Fail : +3.3V ShortPower Fail : +5V Short", 5, 0x50},
        {"every rail", card(true, {"-12V", "+12V", "+5V", "+3.3V"}), json::array(),
         "Power Fail : +3.3V ShortPower Fail : +5V ShortPower Fail : +12V ShortPower Fail : -12V Short", 5, 0x50},
        {"failure without a flag", card(), status_read("0xA5A5A008"), "", 5, 0x50},
        {"absent value", card(), status_read("0xFFFFFFFF"), "Power Fail : Status[0xFE]", 5, 0x50},
        {"neither good nor failure", card(), status_read("0xA5A5A0F0"), "Power Fail : Status[0xF0]", 5, 0x50},
    };
    for (const power_case& c : cases) {
        SCOPED_TRACE(c.what);
        box.set_station({{"extenders", {extender(0, 5, 1, c.slot, "0x15")}}, {"faults", c.faults}});
        box.write("MAdr1.ext", hand_written);
        const runner::result r = box.run("tvkrpon", {"1"});
        EXPECT_EQ(r.out, banner_121 + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(control(), c.control) << "LEDs off; slot power as commanded";
        EXPECT_EQ(box.read("MAdr1.ext"), c.status == 0 ? written : hand_written);
        EXPECT_EQ(count_lines(r, "wait 500"), c.slot.is_null() ? 0u : 1u);
        if (c.slot.is_null()) {
            EXPECT_EQ(count_lines(r, "port "), 0u) << "no slot-power command for an empty slot";
        }
    }
}

TEST_F(attaching, tvkrpoff_on_an_empty_slot_still_sends_the_command)
{
    box.set_station({{"extenders", {extender(0, 5, 1, nullptr, "0x50")}}});
    box.write("MAdr1.ext", hand_written);
    const runner::result r = box.run("tvkrpoff", {"1"});
    EXPECT_EQ(r.out, banner_121 + "Addr[1] Power Turn off!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_lines(r, "port out cfc 00000380"), 1u);
    EXPECT_EQ(control(), 0x10u);
    EXPECT_EQ(box.read("MAdr1.ext"), written);
}

struct file_state {
    std::string text;
    mode_t mode;
    uid_t owner;
    ino_t inode;
    bool operator==(const file_state&) const = default;
};

file_state state_of(const std::filesystem::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return {runner::read_file(p), st.st_mode & 07777, st.st_uid, st.st_ino};
}

// The programs that rewrite the structure file at release, and what they
// print before it.
const std::pair<const char*, std::string> rewriting_programs[] = {
    {"tvkrpon", banner_121 + "Addr[1] Power Turn on!\n"},
    {"tvkrpoff", banner_121 + "Addr[1] Power Turn off!\n"},
    {"tvkrlgo", banner_120},
    {"tvkrlng", banner_120},
    {"tvkrloff", banner_120},
    {"tvkrchc", "Waiting Card to be Plugged......................!\nCard Plugged!\n"},
};

// Run as another user than the file's owner meant to let write it, or on a
// file its owner made read-only (by root too): the rewrite is refused with
// the writer's message, the program's status stays 0 and the file is left
// as it was.
TEST_F(attaching, rewrite_that_is_refused_keeps_the_status_and_the_file)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    struct refused_case {
        const char* what;
        mode_t mode;
        bool nobodys;
        bool as_root;
    };
    const refused_case cases[] = {
        {"read-only file", 0444, true, false},
        {"another user's file", 0644, false, false},
        {"read-only file, as root", 0444, false, true},
    };
    unprivileged::give_to_nobody(box.dir());
    unprivileged::give_to_nobody(box.station_path());
    const std::filesystem::path file = box.dir() / "MAdr1.ext";
    for (const refused_case& c : cases) {
        std::filesystem::remove(file);
        box.write("MAdr1.ext", hand_written);
        ::chmod(file.c_str(), c.mode);
        if (c.nobodys)
            unprivileged::give_to_nobody(file);
        const file_state before = state_of(file);
        for (const auto& [program, out] : rewriting_programs) {
            SCOPED_TRACE(std::string(program) + ", " + c.what);
            const runner::result r = c.as_root ? box.run(program, {"1"}) : box.run_as_nobody(program, {"1"});
            EXPECT_EQ(r.out, out + cant_open);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(state_of(file), before);
            EXPECT_EQ(box.dir_names(), (lines{"MAdr1.ext", "station.json", "station.json.lock", "trace.txt"}));
        }
    }
}

TEST_F(attaching, rewrite_keeps_links_and_mode)
{
    std::filesystem::create_directory(box.dir() / "shared");
    const std::filesystem::path target = box.dir() / "shared" / "MAdr1.ext";
    const std::filesystem::path other = box.dir() / "linked.ext";
    runner::write_file(target, hand_written);
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_symlink("shared/MAdr1.ext", box.dir() / "MAdr1.ext");
    std::filesystem::create_hard_link(target, other);
    const runner::result r = box.run("tvkrlgo", {"1"});
    EXPECT_EQ(r.out, banner_120);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(box.dir() / "MAdr1.ext"));
    EXPECT_EQ(runner::read_file(target), written);
    EXPECT_EQ(runner::read_file(other), written);
    EXPECT_EQ(state_of(target).mode, 0600u);
}

// A directory that takes no new file: the structure file, writable, is
// rewritten in place.  The station and the trace live elsewhere.
TEST_F(attaching, rewrite_in_a_closed_directory_goes_in_place)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    runner::scratch elsewhere;
    elsewhere.set_station(box.station());
    unprivileged::give_to_nobody(elsewhere.dir());
    unprivileged::give_to_nobody(elsewhere.station_path());
    box.write("MAdr1.ext", hand_written);
    unprivileged::give_to_nobody(box.dir() / "MAdr1.ext");
    const ino_t inode = state_of(box.dir() / "MAdr1.ext").inode;
    const runner::result r =
        box.run_as_nobody("tvkrloff", {"1"},
                          {{"TVK48R_STATION", elsewhere.station_path().string()},
                           {"TVK48R_TRACE", (elsewhere.dir() / "trace.txt").string()}});
    EXPECT_EQ(r.out, banner_120);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("MAdr1.ext"), written);
    EXPECT_EQ(state_of(box.dir() / "MAdr1.ext").inode, inode);
}

struct card_wait_case {
    const char* what;
    json slot;
    json plug;
    json faults;
    std::size_t status_reads;
};

TEST_F(attaching, tvkrchc_waits_for_the_card)
{
    // Reads at the tunnel: the probe's read-back is the first.
    const card_wait_case cases[] = {
        {"card already there", card(), json::array(), json::array(), 1},
        {"card plugged at 1700 ms", card(false), {{{"at_ms", 1700}, {"card", "in"}}}, json::array(), 5},
        {"failed status read", card(false), json::array(),
         {{{"op", "read"}, {"offset", "0x38"}, {"nth", 2}, {"status", "0x87"}}}, 1},
        {"absent value reads as empty", card(), json::array(),
         {{{"op", "read"}, {"offset", "0x38"}, {"nth", 2}, {"times", 1}, {"value", "0xFFFFFFFF"}}}, 2},
    };
    for (const card_wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        json e = extender(0, 5, 1, c.slot);
        e["plug"] = c.plug;
        box.set_station({{"extenders", {e}}, {"faults", c.faults}});
        box.write("MAdr1.ext", hand_written);
        const runner::result r = box.run("tvkrchc", {"1", "5"});
        EXPECT_EQ(r.out, "Waiting Card to be Plugged......................!\nCard Plugged!\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(register_writes(r, "00:05.0", 0), (lines{"303", "302"}));
        EXPECT_EQ(count_lines(r, "cfg wr 4 00:05.0 38 v=00000a01"), c.status_reads);
        EXPECT_EQ(count_lines(r, "wait 500"), c.status_reads);
        EXPECT_EQ(runner::number(box.station()["clock_ms"]), 500 * c.status_reads);
        EXPECT_EQ(box.read("MAdr1.ext"), written);
    }
}

TEST_F(attaching, tvkrchc_without_a_card_ends_at_the_clock_limit)
{
    json e = extender(0, 5, 1, card(false));
    e["plug"] = {{{"at_ms", 9000}, {"card", "in"}}};  // after the limit: never seen
    box.set_station({{"clock_limit_ms", 2000}, {"extenders", {e}}});
    box.write("MAdr1.ext", hand_written);
    const runner::result r = box.run("tvkrchc", {"1"});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.err.find("virtual clock limit of 2000 ms reached"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("Waiting Card to be Plugged", 0), 0u) << r.out;
    const json after = box.station();
    EXPECT_EQ(runner::number(after["clock_ms"]), 2000u);
    EXPECT_EQ(after["extenders"][0]["card"]["present"], false);
    EXPECT_EQ(count_lines(r, "wait 500"), 5u);  // the fifth reaches the limit
}

}  // namespace
