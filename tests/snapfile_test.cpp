// Snapshot files: saving a function's configuration space and writing it
// back with a read-back check, on the simulated station in-process.
#include <unistd.h>

#include <memory>

#include <pci>

#include "extender_fake.h"
#include "station_fixture.h"
#include "tunnel_regs.h"
#include "unprivileged.h"

namespace {

using builders::config_of;
using builders::dwords_of;
using builders::snapshot_text;
using json = nlohmann::json;
using lines = std::vector<std::string>;
using dword_map = std::map<int, std::uint32_t>;

// Card function 0 at 00:05.0: command with all three enables set, status
// bits, a memory BAR, BAR3, subsystem IDs, interrupt pin and line and one
// device-specific dword.
const dword_map card_f0 = {
    {0x00, 0x56781234}, {0x04, 0x02300007}, {0x08, 0x02000003}, {0x0C, 0x00800010}, {0x10, 0xFEB00000},
    {0x1C, 0x0000E001}, {0x2C, 0x00011234}, {0x3C, 0x0000010B}, {0x40, 0x11223344},
};
const dword_map card_f1 = {{0x00, 0x56791234}, {0x04, 0x00000002}, {0x08, 0x02000000}, {0x3C, 0x00000209}};

// A PCI-to-PCI bridge card at 00:06.0 with secondary bus 3: I/O base and
// limit in dword 7, bridge control; behind it 03:00.0, 03:00.1 and 03:05.0.
const dword_map bridge_f0 = {
    {0x00, 0x24488086}, {0x04, 0x00100007}, {0x08, 0x06040001}, {0x0C, 0x00010000},
    {0x18, 0x00030300}, {0x1C, 0x0000F1F0}, {0x20, 0xFE00FD00}, {0x3C, 0x00080100},
};
const dword_map behind_00_0 = {{0x00, 0x00011AF4}, {0x04, 0x00000003}, {0x10, 0x0000D001}, {0x3C, 0x0000010A}};
const dword_map behind_00_1 = {{0x00, 0x00021AF4}, {0x04, 0x00000002}, {0x14, 0xFD000000}};
const dword_map behind_05_0 = {{0x00, 0x00031AF4}, {0x04, 0x00000006}, {0x3C, 0x0000010C}};

// What a save of card function 0 holds: at position 14 the extender's
// tunnel answers (no register selected).
std::array<std::uint32_t, 64> saved_f0()
{
    auto d = dwords_of(card_f0);
    d[14] = 0xA5A5A000;
    return d;
}

json function(int fn, const dword_map& config, json extra = json::object())
{
    const json f = builders::card_function(fn, config_of(config));
    return extra.is_object() ? builders::with(f, extra) : f;
}


// Both cards powered (power enable and slot power on); a plain function at
// 00:1f.0 for the record write-back.
json station(json f0_extra = json::object(), std::vector<json> faults = {}, const dword_map& bridge_config = bridge_f0)
{
    const json bridge = builders::card_function(0, config_of(bridge_config),
                                                {builders::behind_function(0, 0, config_of(behind_00_0)),
                                                 builders::behind_function(0, 1, config_of(behind_00_1)),
                                                 builders::behind_function(5, 0, config_of(behind_05_0))});
    return {{"root", json::array({builders::root_function(0, 31, 0, config_of(card_f0))})},
            {"extenders",
             {builders::extender(0, 5, 1, builders::card_of({function(0, card_f0, f0_extra), function(1, card_f1)}),
                                 "0x50"),
              builders::extender(0, 6, 2, builders::card_of({bridge}), "0x50")}},
            {"faults", faults}};
}

std::string hex2(int v)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02x", static_cast<unsigned>(v) & 0xFF);
    return s;
}

std::string write_line(const std::string& slot, int pos, std::uint32_t v)
{
    return trace_lines::cfg_write_line(4, slot, 4 * pos, v);
}

// The configuration accesses of a trace: writes whole, reads as
// "rd <slot> <offset>".
lines config_accesses(const lines& trace)
{
    lines out;
    for (const trace_lines::access& a : trace_lines::config_accesses(trace))
        out.push_back(a.write ? a.line : "rd " + a.slot() + " " + hex2(a.where));
    return out;
}

class snapfile : public builders::station_test {
protected:
    temp_dir dir;
    std::string old_cwd;

    void SetUp() override
    {
        load(station());
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(::chdir(old_cwd.c_str()), 0);
        station_test::TearDown();
    }

    void load(const json& doc)
    {
        ASSERT_TRUE(use(doc));
        trace();
    }

    // A device record at bus/devfn as the bus scan leaves it.
    struct record {
        pci_bus bus{};
        pci_dev dev{};
        record(int number, int devfn, const std::array<std::uint32_t, 64>& cfgbuf = {}, int restore_type = 1)
        {
            bus.number = static_cast<u8>(number);
            dev.bus = &bus;
            dev.devfn = static_cast<u32>(devfn);
            std::copy(cfgbuf.begin(), cfgbuf.end(), dev.cfgbuf);
            dev.restore_type = restore_type;
        }
    };

    // Slot power off and on again: the card comes up with its configuration lost.
    void power_cycle(int dev)
    {
        tvk48r_writereg_ex(0, static_cast<u8>(dev), tunnel::control_reg, tunnel::slot_power_off);
        tvk48r_writereg_ex(0, static_cast<u8>(dev), tunnel::control_reg, tunnel::slot_power_on);
        trace();
    }

    std::uint32_t read(int bus, int devfn, int where)
    {
        u32 v = 0xDEADDEAD;
        EXPECT_EQ(pcibios_read_config_dword(bus, devfn, static_cast<u8>(where), &v), 0);
        return v;
    }

    struct restored {
        int result;
        std::string out;
        lines accesses;
    };
    restored copy_back(const std::string& name, int restore_type)
    {
        trace();
        restored r{};
        r.out = fake::stdout_of([&] { r.result = CopyPCICFGfromFile(name.c_str(), restore_type); });
        r.accesses = config_accesses(trace());
        return r;
    }
    std::string save(int bus, int devfn, const std::string& name, int* result = nullptr)
    {
        record rec(bus, devfn);
        const std::string out = fake::stdout_of([&] {
            const int r = StorePCICFGtoFileEx(&rec.dev, name.c_str());
            if (result)
                *result = r;
            EXPECT_EQ(r, 0);
        });
        return out;
    }
};

// --- Saving -----------------------------------------------------------------

TEST_F(snapfile, save_writes_the_live_configuration_as_65_crlf_lines)
{
    int result = -1;
    EXPECT_EQ(save(0, 0x28, "B0D05F0.pcg", &result), "");
    EXPECT_EQ(result, 0);
    const std::string text = fake::read_file("B0D05F0.pcg");
    EXPECT_EQ(text, snapshot_text(0, 40, saved_f0()));
    EXPECT_EQ(text.size(), 775u);

    lines expected_reads;
    for (int pos = 0; pos < 64; ++pos)
        expected_reads.push_back("rd 00:05.0 " + hex2(4 * pos));
    EXPECT_EQ(config_accesses(trace()), expected_reads);

    // Bus 2, devfn 80 from a record's scan snapshot: no configuration read.
    std::array<std::uint32_t, 64> cfgbuf{};
    for (std::size_t i = 0; i < cfgbuf.size(); ++i)
        cfgbuf[i] = 0xA0000000u | static_cast<std::uint32_t>(i * 0x01010101);
    record rec(2, 80, cfgbuf);
    EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(StorePCICFGtoFile(&rec.dev, "scan.pcg"), 0); }), "");
    EXPECT_EQ(fake::read_file("scan.pcg"), snapshot_text(2, 80, cfgbuf));
    EXPECT_EQ(fake::read_file("scan.pcg").substr(0, 7), "2 80 \r\n");
    EXPECT_EQ(fake::read_file("scan.pcg").size(), 775u);
    EXPECT_TRUE(config_accesses(trace()).empty());

    // An existing file is replaced.
    record rec255(255, 255, cfgbuf);
    EXPECT_EQ(StorePCICFGtoFile(&rec255.dev, "scan.pcg"), 0);
    EXPECT_EQ(fake::read_file("scan.pcg").size(), 778u);
}

TEST_F(snapfile, save_of_a_failing_read_holds_zero_there)
{
    load(station({}, {{{"op", "read"}, {"dev", 5}, {"fn", 0}, {"offset", "0x10"}, {"status", "0x87"}}}));
    save(0, 0x28, "f.pcg");
    std::array<std::uint32_t, 64> expected = saved_f0();
    expected[4] = 0;
    EXPECT_EQ(fake::read_file("f.pcg"), snapshot_text(0, 40, expected));
}

TEST_F(snapfile, short_names_use_default_cfg)
{
    struct name_case {
        const char* given;
        const char* used;
    };
    const name_case cases[] = {{"", "default.cfg"}, {"x", "default.cfg"}, {"ab", "ab"}};
    for (const name_case& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.given + "\"");
        std::filesystem::remove_all(dir.path / "default.cfg");
        save(0, 0x28, c.given);
        EXPECT_EQ(dir.names(), (lines{c.used}));
        power_cycle(5);
        EXPECT_EQ(copy_back(c.given, 0).result, 0);
        EXPECT_EQ(read(0, 0x28, 0x10), 0xFEB00000u);
        std::filesystem::remove(dir.path / c.used);
    }
    record rec(0, 0x28);
    EXPECT_EQ(StorePCICFGtoFileEx(&rec.dev, nullptr), 0);
    EXPECT_EQ(dir.names(), (lines{"default.cfg"}));
}

TEST_F(snapfile, save_failures)
{
    record rec(0, 0x28);
    EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(StorePCICFGtoFileEx(nullptr, "a.pcg"), 2); }),
              "Write PCICFG to File Failed : Device Don't Exist!\n");
    EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(StorePCICFGtoFile(nullptr, ""), 2); }),
              "Write PCICFG to File Failed : Device Don't Exist!\n");
    EXPECT_TRUE(dir.names().empty());

    const std::string cant_open = "Write PCICFG to File Failed : Can't Open File!\n";
    // A directory in the file's place; a directory that does not exist; a
    // name longer than the routines' 255 characters.  A save that cannot be
    // made reads nothing.
    std::filesystem::create_directory(dir.path / "taken.pcg");
    trace();
    for (const std::string& name : {std::string("taken.pcg"), std::string("nodir/a.pcg"), std::string(256, 'n')}) {
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(StorePCICFGtoFileEx(&rec.dev, name.c_str()), 1); }), cant_open);
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(StorePCICFGtoFile(&rec.dev, name.c_str()), 1); }), cant_open);
        EXPECT_EQ(config_accesses(trace()), lines{});
    }
    EXPECT_EQ(dir.names(), (lines{"taken.pcg"}));
    std::string longest;
    while (longest.size() < 250)
        longest += "./";
    EXPECT_EQ(StorePCICFGtoFile(&rec.dev, (longest + "x.pcg").c_str()), 0);
    EXPECT_TRUE(dir.names() == (lines{"taken.pcg", "x.pcg"}));
}

TEST_F(snapfile, save_that_cannot_be_written_keeps_the_good_file)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    // A good snapshot in a directory the saving user may not write to, the
    // file itself read-only to that user.
    record rec(0, 0x28, dwords_of(card_f0));
    ASSERT_EQ(StorePCICFGtoFile(&rec.dev, "good.pcg"), 0);
    const std::string good = fake::read_file("good.pcg");
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    std::filesystem::permissions(dir.path / "good.pcg", std::filesystem::perms(0644));
    record other(0, 0x30);
    const int status = unprivileged::run_as_nobody([&] {
        ::freopen("/dev/null", "w", stdout);
        return StorePCICFGtoFile(&other.dev, (dir.path / "good.pcg").c_str()) +
               10 * StorePCICFGtoFile(&other.dev, (dir.path / "new.pcg").c_str());
    });
    EXPECT_EQ(status, 11);
    EXPECT_EQ(fake::read_file("good.pcg"), good);
    EXPECT_EQ(dir.names(), (lines{"good.pcg"}));
}

// --- Round trips ------------------------------------------------------------

TEST_F(snapfile, round_trip_through_a_power_cycle_per_function)
{
    save(0, 0x28, "B0D05F0.pcg");
    save(0, 0x29, "B0D05F1.pcg");
    power_cycle(5);
    ASSERT_EQ(read(0, 0x28, 0x10), 0u) << "the power-up lost the configuration";

    for (const auto& [name, devfn, config] :
         {std::tuple{"B0D05F0.pcg", 0x28, card_f0}, std::tuple{"B0D05F1.pcg", 0x29, card_f1}}) {
        SCOPED_TRACE(name);
        const restored r = copy_back(name, 0);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "Copy PCICFG Back!\n");
        const auto saved = dwords_of(config);
        for (int pos = 0; pos < 16; ++pos) {
            if (pos == 14 && devfn == 0x28)
                continue;  // the tunnel
            const std::uint32_t expected =
                pos == 1 ? saved[1] & 0xFFFF : pos == 14 ? 0 : saved[static_cast<std::size_t>(pos)];
            EXPECT_EQ(read(0, devfn, 4 * pos), expected) << "position " << pos;
        }
        EXPECT_EQ(read(0, devfn, 0x40), 0u) << "restore type 0 leaves the device-specific dwords";
    }
    // Restore type 1: the device-specific dwords too.
    EXPECT_EQ(copy_back("B0D05F0.pcg", 1).result, 0);
    EXPECT_EQ(read(0, 0x28, 0x40), 0x11223344u);
    // The file is unchanged and can be written back again.
    EXPECT_EQ(fake::read_file("B0D05F0.pcg"), snapshot_text(0, 40, saved_f0()));
    EXPECT_EQ(copy_back("B0D05F0.pcg", 0).result, 0);
}

TEST_F(snapfile, round_trip_of_a_bridge_and_the_devices_behind_it)
{
    const std::tuple<const char*, int, int, dword_map> functions[] = {
        {"B0D06F0.pcg", 0, 0x30, bridge_f0},
        {"B3D00F0.pcg", 3, 0x00, behind_00_0},
        {"B3D00F1.pcg", 3, 0x01, behind_00_1},
        {"B3D05F0.pcg", 3, 0x28, behind_05_0},
    };
    for (const auto& [name, bus, devfn, config] : functions)
        save(bus, devfn, name);
    power_cycle(6);
    ASSERT_EQ(read(0, 0x30, 0x18), 0u);
    ASSERT_EQ(read(3, 0x00, 0x00), 0xFFFFFFFFu) << "nothing answers behind a bridge without bus numbers";
    EXPECT_EQ(copy_back("B3D00F0.pcg", 0).result, -1);

    // The bridge first: its bus numbers come back and the devices answer.
    const restored r = copy_back("B0D06F0.pcg", 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(read(0, 0x30, 0x18), 0x00030300u);
    for (const auto& [name, bus, devfn, config] : functions) {
        SCOPED_TRACE(name);
        if (bus == 3) {
            EXPECT_EQ(copy_back(name, 0).result, 0);
        }
        const auto saved = dwords_of(config);
        for (int pos : {0, 2, 4, 5, 6, 7, 8, 15})
            EXPECT_EQ(read(bus, devfn, 4 * pos), saved[static_cast<std::size_t>(pos)]) << "position " << pos;
    }
}

// --- Write order ------------------------------------------------------------

struct order_case {
    const char* what;
    const char* slot;
    int devfn;
    dword_map config;
    int restore_type;
    int written;  // dwords written in their turn: 0, 16 or 64 (position 14 never)
};

TEST_F(snapfile, write_order_by_restore_type_and_target)
{
    const order_case cases[] = {
        {"type 0, no bridge", "00:05.0", 0x28, card_f0, 0, 16},
        {"type 1, no bridge", "00:05.0", 0x28, card_f0, 1, 64},
        {"type 2, no bridge", "00:05.0", 0x28, card_f0, 2, 0},
        {"type -1, no bridge", "00:05.0", 0x28, card_f0, -1, 0},
        {"type 0, bridge", "00:06.0", 0x30, bridge_f0, 0, 64},
        {"type 2, bridge", "00:06.0", 0x30, bridge_f0, 2, 64},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = dwords_of(c.config);
        saved[14] = 0x12345678;  // never written
        fake::write_file("s.pcg", snapshot_text(0, c.devfn, saved));
        const restored r = copy_back("s.pcg", c.restore_type);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "Copy PCICFG Back!\n");
        lines expected = {std::string("rd ") + c.slot + " 00", std::string("rd ") + c.slot + " 08"};
        for (int pos = 0; pos < c.written; ++pos)
            if (pos != 14)
                expected.push_back(write_line(c.slot, pos, pos == 1 ? saved[1] & ~7u : saved[static_cast<std::size_t>(pos)]));
        expected.push_back(write_line(c.slot, 1, saved[1] & 0xFFFF));
        for (int pos = 0; pos < c.written; ++pos)
            expected.push_back(std::string("rd ") + c.slot + " " + hex2(4 * pos));
        EXPECT_EQ(r.accesses, expected);
    }
}

// --- Mismatches -------------------------------------------------------------

struct mismatch_case {
    const char* what;
    int devfn;
    dword_map config;
    int restore_type;
    std::map<int, std::uint32_t> file_changes;  // position -> value in the file
    std::string out;                           // after "Copy PCICFG Back!"
    int result;
};

TEST_F(snapfile, read_back_mismatches_printed_and_counted)
{
    // Every byte of both targets ignores writes, so each dword reads back
    // as loaded, whatever the file says.
    load(station({{"readonly", json::array({"0x00-0xff"})}}));
    const mismatch_case cases[] = {
        {"same values", 0x28, card_f0, 1, {}, "", 0},
        {"another card in the slot", 0x28, card_f0, 0, {{0, 0x11118086}},
         "Error Pos[0x00] CFG[0x11118086] RB[0x56781234]\n", 1},
        {"positions 1, 14 and 16 up are not compared", 0x28, card_f0, 1, {{1, 0x1}, {14, 0x2}, {16, 0x3}, {63, 0x4}}, "", 0},
        {"position 7 and 15 of a function that is no bridge", 0x28, card_f0, 0, {{7, 0xE101}, {15, 0x10A}},
         "Error Pos[0x07] CFG[0x0000E101] RB[0x0000E001]\n"
         "Error Pos[0x0F] CFG[0x0000010A] RB[0x0000010B]\n",
         2},
    };
    for (const mismatch_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = dwords_of(c.config);
        for (const auto& [pos, v] : c.file_changes)
            saved[static_cast<std::size_t>(pos)] = v;
        fake::write_file("m.pcg", snapshot_text(0, c.devfn, saved));
        const restored r = copy_back("m.pcg", c.restore_type);
        EXPECT_EQ(r.out, "Copy PCICFG Back!\n" + c.out);
        EXPECT_EQ(r.result, c.result);
    }
}

TEST_F(snapfile, at_most_14_mismatches_and_13_for_a_bridge)
{
    json readonly_bridge = station({{"readonly", json::array({"0x00-0xff"})}});
    readonly_bridge["extenders"][1]["card"]["functions"][0]["readonly"] = json::array({"0x00-0xff"});
    load(readonly_bridge);
    for (const auto& [devfn, expected] : {std::pair{0x28, 14}, std::pair{0x30, 13}}) {
        std::array<std::uint32_t, 64> saved{};
        saved.fill(0xC0FFEE00);
        fake::write_file("all.pcg", snapshot_text(0, devfn, saved));
        const restored r = copy_back("all.pcg", 0);
        EXPECT_EQ(r.result, expected);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), expected + 1);
        EXPECT_EQ(r.out.find("Pos[0x01]"), std::string::npos);
        EXPECT_EQ(r.out.find("Pos[0x0E]"), std::string::npos);
        EXPECT_EQ(r.out.find("Pos[0x07]") == std::string::npos, devfn == 0x30);
        EXPECT_NE(r.out.find("Error Pos[0x06] CFG[0xC0FFEE00]"), std::string::npos) << "bus numbers are compared";
    }
}

// The bridge test looks at the base class and sub-class alone.
TEST_F(snapfile, every_pci_to_pci_bridge_gets_all_64_dwords)
{
    const std::pair<std::uint32_t, int> cases[] = {
        {0x06040001, 64},  // PCI-to-PCI bridge, revision 1
        {0x06040100, 64},  // subtractive decode
        {0x060480FF, 64},
        {0x06070000, 16},  // CardBus bridge
        {0x06000000, 16},  // host bridge
        {0x0C040000, 16},  // Fibre Channel: sub-class 04h, another base class
    };
    for (const auto& [class_dword, written] : cases) {
        SCOPED_TRACE(hex2(static_cast<int>(class_dword >> 8)));
        dword_map bridge = bridge_f0;
        bridge[0x08] = class_dword;
        load(station({}, {}, bridge));
        fake::write_file("b.pcg", snapshot_text(0, 0x30, dwords_of(bridge)));
        const restored r = copy_back("b.pcg", 0);
        EXPECT_EQ(r.result, 0);
        // Position 14 is never written; the closing command write is one more.
        EXPECT_EQ(std::count_if(r.accesses.begin(), r.accesses.end(), [](const std::string& l) { return l[0] != 'r'; }),
                  written);
    }
}

TEST_F(snapfile, failed_read_back_counts_as_a_mismatch)
{
    load(station({}, {{{"op", "read"}, {"dev", 5}, {"fn", 0}, {"offset", "0x10"}, {"status", "0x87"}},
                      {{"op", "read"}, {"dev", 5}, {"fn", 0}, {"offset", "0x04"}, {"status", "0x87"}},
                      {{"op", "read"}, {"dev", 5}, {"fn", 0}, {"offset", "0x44"}, {"status", "0x87"}}}));
    fake::write_file("f.pcg", snapshot_text(0, 0x28, dwords_of(card_f0)));
    const restored r = copy_back("f.pcg", 1);
    EXPECT_EQ(r.out, "Copy PCICFG Back!\nError Pos[0x04] CFG[0xFEB00000] RB[Read Failed]\n");
    EXPECT_EQ(r.result, 1);
}

TEST_F(snapfile, failed_class_read_is_no_bridge)
{
    load(station({}, {{{"op", "read"}, {"dev", 6}, {"offset", "0x08"}, {"status", "0x87"}, {"times", 1}}}));
    fake::write_file("b.pcg", snapshot_text(0, 0x30, dwords_of(bridge_f0)));
    const restored r = copy_back("b.pcg", 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(std::count_if(r.accesses.begin(), r.accesses.end(), [](const std::string& l) { return l[0] == 'r'; }),
              2 + 16);
}

// --- Files refused, targets absent -------------------------------------------

TEST_F(snapfile, nothing_is_written_from_a_damaged_file)
{
    const std::string good = snapshot_text(0, 0x28, dwords_of(card_f0));
    const std::string no_last_line = good.substr(0, good.size() - 12);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"first line only", "0 40 \r\n"},
        {"bus only", "0"},
        {"64 values", no_last_line},
        {"a letter for the devfn", "0 x \r\n" + good.substr(7)},
        {"a value that is not a number", no_last_line.substr(0, 60) + "zz\r\n" + no_last_line.substr(60)},
        {"0x without digits", no_last_line + "0x\r\n"},
        {"a value beyond 32 bits", no_last_line + "0x100000000\r\n"},
        {"a negative value", no_last_line + "-1\r\n"},
        {"a bus beyond any number", "99999999999999999999 40\r\n" + good.substr(7)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        fake::write_file("d.pcg", text);
        const restored r = copy_back("d.pcg", 1);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.accesses.empty());
    }
    EXPECT_EQ(copy_back("missing.pcg", 0).result, -1);
    EXPECT_EQ(copy_back(std::string(256, 'n'), 0).result, -1);
    EXPECT_TRUE(copy_back("missing.pcg", 0).accesses.empty());
}

TEST_F(snapfile, a_name_that_is_no_regular_file_is_not_opened)
{
    for (const not_a_file kind : not_files) {
        SCOPED_TRACE(describe(kind));
        std::filesystem::remove_all(dir.path / "x.pcg");
        ASSERT_TRUE(put_not_a_file(dir.path / "x.pcg", kind));
        const restored r = copy_back("x.pcg", 0);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.accesses.empty());
    }
}

// A file is read up to 16 KiB; a number that the bound cuts is not read.
TEST_F(snapfile, what_follows_the_65th_value_is_not_read)
{
    auto saved = dwords_of(card_f0);
    saved[63] = 0xDEADBEEF;
    const std::string good = snapshot_text(0, 40, saved);
    const std::string head = good.substr(0, good.size() - 12);  // without the last value
    const std::size_t bound = 16384;
    const std::pair<const char*, std::string> read[] = {
        {"a letter right after the last value", head + "0xDEADBEEFx\r\n"},
        {"words after the last value", head + "0xDEADBEEF 0xzz and more\r\n"},
        {"more than a snapshot holds after it", head + "0xDEADBEEF\r\n" + std::string(3 * bound, '7')},
    };
    for (const auto& [what, text] : read) {
        SCOPED_TRACE(what);
        fake::write_file("t.pcg", text);
        const restored r = copy_back("t.pcg", 1);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(std::count(r.accesses.begin(), r.accesses.end(), write_line("00:05.0", 63, 0xDEADBEEF)), 1);
    }
    const std::pair<const char*, std::string> refused[] = {
        {"the last value past the bound", head + std::string(bound - head.size(), '\n') + "0xDEADBEEF\r\n"},
        {"the last value cut by the bound", head + std::string(bound - head.size() - 6, ' ') + "0xDEADBEEF\r\n"},
    };
    for (const auto& [what, text] : refused) {
        SCOPED_TRACE(what);
        fake::write_file("t.pcg", text);
        const restored r = copy_back("t.pcg", 1);
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(r.accesses.empty());
    }
}

// The target's bus and devfn are the low 8 bits of the numbers read: the
// presence read shows where the write-back goes (nothing answers at 02:0a).
TEST_F(snapfile, first_line_numbers_taken_in_8_bits)
{
    const std::string body = snapshot_text(0, 0, dwords_of(card_f0)).substr(6);
    const std::pair<const char*, const char*> cases[] = {
        {"258 80", "02:0a.0"}, {"2 336", "02:0a.0"},  {"-254 80", "02:0a.0"},
        {"2 -176", "02:0a.0"}, {"0 296", "00:05.0"}, {"-256 40", "00:05.0"},
    };
    for (const auto& [first, slot] : cases) {
        SCOPED_TRACE(first);
        fake::write_file("n.pcg", std::string(first) + " \r\n" + body);
        const restored r = copy_back("n.pcg", 0);
        ASSERT_FALSE(r.accesses.empty());
        EXPECT_EQ(r.accesses.front(), std::string("rd ") + slot + " 00");
        EXPECT_EQ(r.result, std::string(slot) == "00:05.0" ? 0 : -1);
    }
}

TEST_F(snapfile, lenient_reading)
{
    // Bus 256 is bus 0; no 0x, lower case, LF alone, blank lines.
    const auto saved = dwords_of(card_f0);
    std::string loose = "256   40\n\n";
    char v[16];
    for (const std::uint32_t d : saved) {
        std::snprintf(v, sizeof v, "%x\n\n", d);
        loose += v;
    }
    loose += "trailing words are not read";
    fake::write_file("loose.pcg", loose);
    const restored r = copy_back("loose.pcg", 0);
    EXPECT_EQ(r.result, 0);
    ASSERT_FALSE(r.accesses.empty());
    EXPECT_EQ(r.accesses[0], "rd 00:05.0 00");
    EXPECT_EQ(r.accesses[3], write_line("00:05.0", 1, saved[1] & ~7u));

    fake::write_file("mixed.pcg", "0 40\n0X56781234 0x02300007\t0x02000003\r\n" + snapshot_text(0, 40, saved).substr(43));
    EXPECT_EQ(copy_back("mixed.pcg", 0).result, 0);
}

TEST_F(snapfile, target_named_by_the_first_line)
{
    // A file named for 00:05.1 whose first line records 00:05.0.
    fake::write_file("B0D05F1.pcg", snapshot_text(0, 0x28, dwords_of(card_f0)));
    const restored r = copy_back("B0D05F1.pcg", 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(std::count_if(r.accesses.begin(), r.accesses.end(),
                            [](const std::string& l) { return l.find("00:05.1") != std::string::npos; }),
              0);
}

TEST_F(snapfile, target_not_answering_gets_nothing)
{
    const std::string slots[] = {"0 72 \r\n", "7 0 \r\n"};  // 00:09.0, 07:00.0
    const std::string body = snapshot_text(0, 0, dwords_of(card_f0)).substr(6);
    for (const std::string& first : slots) {
        fake::write_file("n.pcg", first + body);
        const restored r = copy_back("n.pcg", 0);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.accesses.size(), 1u);
    }
    // A presence read that fails.
    load(station({}, {{{"op", "read"}, {"dev", 5}, {"fn", 0}, {"offset", "0x00"}, {"status", "0x87"}}}));
    fake::write_file("f.pcg", snapshot_text(0, 0x28, dwords_of(card_f0)));
    EXPECT_EQ(copy_back("f.pcg", 0).result, -1);
    EXPECT_EQ(copy_back("f.pcg", 0).accesses, (lines{"rd 00:05.0 00"}));
}

// --- Write-back of a record's scan snapshot -----------------------------------

TEST_F(snapfile, record_write_back)
{
    // 00:1f.0 holds card_f0; its status half ignores writes.
    json doc = station();
    doc["root"][0]["readonly"] = json::array({"0x06-0x07"});
    load(doc);
    auto cfgbuf = dwords_of(card_f0);
    cfgbuf[1] = 0x02100007;  // another status
    cfgbuf[14] = 0x00000077;  // written here: 00:1f.0 is no extender's slot
    cfgbuf[16] = 0x55;

    struct record_case {
        int restore_type;
        int written;
    };
    for (const record_case c : {record_case{1, 16}, record_case{2, 64}, record_case{3, 0}}) {
        SCOPED_TRACE(c.restore_type);
        record rec(0, 0xF8, cfgbuf, c.restore_type);
        int result = -2;
        trace();
        const std::string out = fake::stdout_of([&] { result = CopyPCICFG(&rec.dev); });
        lines expected;
        for (int pos = 0; pos < c.written; ++pos)
            expected.push_back(write_line("00:1f.0", pos, pos == 1 ? cfgbuf[1] & ~7u : cfgbuf[static_cast<std::size_t>(pos)]));
        expected.push_back(write_line("00:1f.0", 1, cfgbuf[1]));
        for (int pos = 0; pos < c.written; ++pos)
            expected.push_back("rd 00:1f.0 " + hex2(4 * pos));
        EXPECT_EQ(config_accesses(trace()), expected);
        EXPECT_EQ(out, std::string("Copy PCICFG Back!\n") +
                           (c.written ? "Error Pos[0x01] CFG[0x02100007] RB[0x02300007]\n" : ""));
        EXPECT_EQ(result, 0);
    }

    // Positions 14 and 16 up: printed; only 14 counted.
    json ro = station();
    ro["root"][0]["readonly"] = {"0x38", "0x48"};
    load(ro);
    cfgbuf[1] = dwords_of(card_f0)[1];
    cfgbuf[18] = 0x99;
    record rec(0, 0xF8, cfgbuf, 2);
    int result = -2;
    EXPECT_EQ(fake::stdout_of([&] { result = CopyPCICFG(&rec.dev); }),
              "Copy PCICFG Back!\n"
              "Error Pos[0x0E] CFG[0x00000077] RB[0x00000000]\n"
              "Error Pos[0x12] CFG[0x00000099] RB[0x00000000]\n");
    EXPECT_EQ(result, 1);

    record none(0, 0xF8, cfgbuf, 0);
    trace();
    EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(CopyPCICFG(&none.dev), -1); }), "");
    EXPECT_TRUE(config_accesses(trace()).empty());
}

}  // namespace
