// tvkrchk run as a process on station files.
#include <sys/stat.h>

#include <algorithm>

#include "station_builders.h"
#include "unprivileged.h"

namespace {

using nlohmann::json;
using lines = std::vector<std::string>;

// A root function 8086:`device` of class 020000 with `byte3a` at offset 0x3A
// (bits 23:16 of the dword at the tunnel offset).
json root_function(int bus, int dev, std::uint16_t device, std::uint8_t byte3a = 0)
{
    return builders::root_function(bus, dev, 0, builders::cfg(0x8086, device, 0x020000).set(0x3A, byte3a));
}

json extender(int bus, int dev, int module_address, bool card)
{
    return builders::extender(bus, dev, module_address, card ? builders::card() : json());
}

lines control_writes(const runner::result& r, const std::string& slot)
{
    return builders::register_writes(r, slot, 0);
}

bool any_write_at(const runner::result& r, const std::string& slot)
{
    return builders::count_lines(r, "cfg wr 4 " + slot + " ") != 0;
}

class tvkrchk : public ::testing::Test {
protected:
    runner::scratch box;
};

TEST_F(tvkrchk, reports_extenders_and_powers_off_empty_slots)
{
    box.set_station({{"root", {root_function(0, 0, 0x1200), root_function(0, 3, 0x1111, 0x60),
                               root_function(0, 7, 0x2222)}},
                     {"extenders", {extender(0, 5, 1, true), extender(1, 10, 2, false), extender(5, 1, 3, false)}}});
    const runner::result r = box.run("tvkrchk", {"ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Card Found at B[0x00] D[0x05]\n"
              "Card Found at B[0x01] D[0x0A]\n"
              "No Card on Power Are Off!\n");

    EXPECT_FALSE(any_write_at(r, "00:03.0")) << "the 0x60 device receives no write";
    EXPECT_EQ(control_writes(r, "00:07.0"), (lines{"303", "302"})) << "a non-extender is probed";
    EXPECT_EQ(control_writes(r, "00:05.0"), (lines{"303", "302"}));
    EXPECT_EQ(control_writes(r, "01:0a.0"), (lines{"303", "3f0", "380", "302"}));
    EXPECT_FALSE(any_write_at(r, "05:01.0")) << "buses above 4 are not visited";

    // Version 1.20 tunnel: one idle word before the select word.
    const auto select = std::find(r.trace.begin(), r.trace.end(), "cfg wr 4 00:05.0 38 v=00000a00 st=00 cf=0");
    ASSERT_NE(select, r.trace.end());
    EXPECT_EQ(*(select - 1), "cfg wr 4 00:05.0 38 v=00000500 st=00 cf=0");
    EXPECT_NE(*(select - 2), "cfg wr 4 00:05.0 38 v=00000500 st=00 cf=0");

    const json station = box.station();
    EXPECT_EQ(runner::number(station["extenders"][0]["control"]), 0x00u);
    EXPECT_EQ(runner::number(station["extenders"][1]["control"]), 0x10u)
        << "empty slot: power enable on, slot power off, GO LED off";
}

TEST_F(tvkrchk, sweeps_in_bus_and_device_order_from_bus_0_device_0)
{
    box.set_station({{"extenders", {extender(4, 31, 0, true), extender(0, 0, 1, true), extender(2, 3, 2, true)}}});
    const runner::result r = box.run("tvkrchk");
    EXPECT_EQ(r.out,
              "Card Found at B[0x00] D[0x00]\n"
              "Card Found at B[0x02] D[0x03]\n"
              "Card Found at B[0x04] D[0x1F]\n");
}

TEST_F(tvkrchk, failed_first_read_is_not_taken_for_the_previous_devices_value)
{
    // Device 4 leaves 0x60 in bits 23:16; the read at the extender's slot
    // right after it fails.
    box.set_station({{"root", json::array({root_function(0, 4, 0x1111, 0x60)})},
                     {"extenders", {extender(0, 5, 1, true)}},
                     {"faults", {{{"op", "read"}, {"bus", 0}, {"dev", 5}, {"offset", "0x38"}, {"status", "0x87"},
                                  {"times", 1}}}}});
    const runner::result r = box.run("tvkrchk");
    EXPECT_EQ(r.out, "Card Found at B[0x00] D[0x05]\n");
}

struct failed_read_case {
    const char* what;
    int nth;  // reads at the slot's tunnel offset: 1 the sweep's own, 2 the
              // probe's first, 3 its read-back, 4 the status register
    std::string out;
    lines control_writes;
};

TEST_F(tvkrchk, failed_tunnel_reads)
{
    const failed_read_case cases[] = {
        {"first tunnel read: passed over", 2, "", {}},
        {"status read: counts as a card in the slot", 4, "Card Found at B[0x01] D[0x0A]\n", {"303", "302"}},
    };
    for (const failed_read_case& c : cases) {
        SCOPED_TRACE(c.what);
        box.set_station({{"extenders", {extender(1, 10, 2, false)}},
                         {"faults", {{{"op", "read"}, {"bus", 1}, {"dev", 10}, {"offset", "0x38"}, {"status", "0x87"},
                                      {"nth", c.nth}, {"times", 1}}}}});
        const runner::result r = box.run("tvkrchk");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(control_writes(r, "01:0a.0"), c.control_writes);
        EXPECT_EQ(builders::count_lines(r, "cfg rd 4 01:0a.0 38 st=87"), 1u);
        EXPECT_EQ(runner::number(box.station()["extenders"][0]["control"]), 0x00u);
    }
}

TEST_F(tvkrchk, without_a_pci_bios_nothing_is_probed)
{
    box.set_station({{"pci_bios", {{"refuse_calls", true}}}, {"extenders", {extender(0, 5, 1, false)}}});
    const runner::result r = box.run("tvkrchk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(control_writes(r, "00:05.0").empty());
    EXPECT_EQ(runner::number(box.station()["extenders"][0].value("control", json(0))), 0u);
}

TEST(platform_errors, no_backend_selected_is_an_error_without_access)
{
    runner::scratch box;
    const runner::result r = box.run("tvkrchk", {}, {{"TVK48R_STATION", ""}});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("TVK48R_STATION"), std::string::npos) << r.err;
    EXPECT_TRUE(r.trace.empty());
}

// A build without the hardware backend refuses TVK48R_PCI, alone or beside a
// station, at the first access.
TEST(platform_errors, hardware_backend_left_out_is_an_error_without_access)
{
    if (TVK48R_HARDWARE)
        GTEST_SKIP() << "this build has the hardware backend";
    struct run_case {
        const char* program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* out;  // printed before the first access
    };
    const run_case cases[] = {
        {"tvkrchk", {}, {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysfs"}}, ""},
        {"tvkrchk", {}, {{"TVK48R_PCI", "auto"}}, ""},
        {"tvkpause", {"0"}, {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "auto"}}, "Press 'Q' to Quit!...............\n"},
    };
    runner::scratch box;
    box.set_station({{"extenders", {extender(0, 5, 1, false)}}});
    const std::string before = box.read("station.json");
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.program + (" TVK48R_PCI=" + c.env.at("TVK48R_PCI")));
        const runner::result r = box.run(c.program, c.args, c.env);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find("TVK48R_PCI is set, but this build has no hardware backend"), std::string::npos)
            << r.err;
        EXPECT_TRUE(r.trace.empty());
    }
    EXPECT_EQ(box.read("station.json"), before);
}

struct bad_station {
    const char* what;
    const char* text;
    const char* expect;  // part of the message
};

TEST(platform_errors, bad_station_files_are_refused_and_left_unchanged)
{
    const bad_station cases[] = {
        {"malformed JSON", "{ \"root\": [ ", "station.json"},
        {"unknown key", "{ \"rooot\": [] }", "rooot"},
        {"out-of-range number", "{ \"extenders\": [ { \"bus\": 0, \"dev\": 40 } ] }", "40"},
    };
    for (const bad_station& c : cases) {
        SCOPED_TRACE(c.what);
        runner::scratch box;
        box.write("station.json", c.text);
        const runner::result r = box.run("tvkrchk");
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("station.json"), std::string::npos) << r.err;
        EXPECT_EQ(box.read("station.json"), c.text);
    }
    runner::scratch box;
    const runner::result r = box.run("tvkrchk");  // no station file at all
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("station.json"), std::string::npos) << r.err;
    EXPECT_FALSE(box.exists("station.json"));
}

// A trace that cannot be opened as a regular file ends the run at once,
// without waiting on it and without writing through another user's link in
// a shared directory.
TEST(platform_errors, trace_file_that_cannot_be_opened_is_an_error_without_access)
{
    const struct trace_case {
        const char* what;
        const char* name;  // in the scratch directory, or an absolute path
        const char* error;
        bool others_link;  // the name is a link that nobody owns, in a sticky shared directory
    } cases[] = {
        {"directory that does not exist", "missing/trace.txt", "No such file or directory", false},
        {"directory", "dir", "Is a directory", false},
        {"FIFO", "fifo", "not a regular file", false},
        {"device", "/dev/full", "not a regular file", false},
        {"another user's link to a file", "shared/trace.txt", "Permission denied", true},
        {"another user's dangling link", "shared/new.txt", "Permission denied", true},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others_link && !unprivileged::available())
            continue;
        runner::scratch box;
        box.set_station({{"extenders", {extender(0, 5, 1, false)}}});
        std::filesystem::create_directory(box.dir() / "dir");
        ASSERT_EQ(::mkfifo((box.dir() / "fifo").c_str(), 0666), 0);
        std::filesystem::create_directory(box.dir() / "private");
        box.write("private/trace.txt", "root's");
        std::filesystem::create_directory(box.dir() / "shared");
        std::filesystem::permissions(box.dir() / "shared", std::filesystem::perms(01777));
        for (const char* link : {"trace.txt", "new.txt"}) {
            if (!c.others_link)
                break;
            const std::filesystem::path at = box.dir() / "shared" / link;
            std::filesystem::create_symlink(box.dir() / "private" / link, at);
            ASSERT_EQ(::lchown(at.c_str(), unprivileged::nobody_uid, unprivileged::nobody_gid), 0);
        }
        const std::string before = box.read("station.json");
        const std::string trace = c.name[0] == '/' ? c.name : (box.dir() / c.name).string();
        const runner::result r = box.run("tvkrchk", {}, {{"TVK48R_TRACE", trace}});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(trace + ": cannot open trace file: " + c.error), std::string::npos) << r.err;
        EXPECT_EQ(box.read("station.json"), before) << "nothing run, nothing written back";
        EXPECT_EQ(box.read("private/trace.txt"), "root's");
        EXPECT_FALSE(box.exists("private/new.txt"));
    }
}

// The station's new state cannot be written (a file-size limit below its
// size; a station that could not be written at all is refused at the start).
// The run itself goes through; its end reports the loss.
TEST(platform_errors, write_back_failure_at_a_normal_end_gives_status_125)
{
    runner::scratch box;
    box.set_station({{"comment", std::string(1000, 'x')}, {"extenders", {extender(1, 10, 2, false)}}});
    const std::string before = box.read("station.json");
    runner::run_options options{{{"TVK48R_TRACE", ""}}};
    options.file_size_limit = 500;
    const runner::result r = box.run_with("tvkrchk", {}, options);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "Card Found at B[0x01] D[0x0A]\nNo Card on Power Are Off!\n");
    EXPECT_NE(r.err.find("cannot write the station back"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(box.read("station.json"), before);
    EXPECT_EQ(box.dir_names(), (std::vector<std::string>{"station.json", "station.json.lock"})) << "no temporary left";
}

}  // namespace
