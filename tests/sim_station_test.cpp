// The simulated station: configuration space and routing, extenders and
// their register tunnel, PCI BIOS calls and faults, ports, the BIOS area,
// the virtual clock and keys, and the station file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "sim_bios.h"
#include "json_text.h"
#include "station.h"
#include "station_fixture.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

using builders::saved_json;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Device in bits 7:3 and function in bits 2:0, so devfn(5) is 0x28 and devfn(3, 1) is 0x19. The
// range is not checked.
constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }

// The upper 20 bits of a dword read from the tunnel. A register's value is in the low bits, so
// control 0x41 reads as filler | 0x41, and with no register selected the filler comes back alone.
constexpr std::uint32_t filler = 0xA5A5A000;
// The word that deselects the current tunnel register. A data word after it changes nothing until
// a register is selected again.
constexpr std::uint32_t idle_word = 0x500;

using builders::behind_function;
using builders::bridge;
using builders::card_function;
using builders::card_of;
using builders::cfg;
using builders::extender;
using builders::root_function;
using builders::with;

// A card of one function 1234:5678 that keeps 0x5A at offset 0x40.
json plain_card(bool present = true)
{
    // Offset 0x40 is neither an identity byte nor read-only, so a power-up reset clears it. The
    // reset tests tell a reset card from an untouched one by 0 or 0x5A there.
    return card_of({card_function(0, cfg(0x1234, 0x5678).set(0x40, 0x5A))}, present);
}

// Adds short access helpers to the shared fixture. The use function of the base puts a station
// into machine, and the helpers reach it through the platform's BIOS calls. They expect success,
// so a test of a refused or faulted call has to go through bios() directly.
class station_test : public builders::station_test {
protected:
    // PCI BIOS calls and ports on the station, through the platform layer.
    bios_on bios() { return bios_on(*machine); }

    // A configuration read or write that must succeed.
    std::uint32_t read(int width, int bus, int dev, int fn, int where)
    {
        // The width is in bytes: 1, 2 or 4. Status and carry are checked separately, because a
        // call can fail through either one.
        const platform::bios_read r =
            bios().cfg_read(width, static_cast<std::uint8_t>(bus), devfn(dev, fn), static_cast<std::uint8_t>(where));
        EXPECT_EQ(r.ah, 0);
        EXPECT_FALSE(r.carry);
        return r.value;
    }
    // Expects the call to succeed, which does not mean that something was stored. Writes to an
    // absent function or to read-only bytes succeed as well, so tests read the value back.
    void write(int width, int bus, int dev, int fn, int where, std::uint32_t value)
    {
        const platform::bios_status r = bios().cfg_write(width, static_cast<std::uint8_t>(bus), devfn(dev, fn),
                                                         static_cast<std::uint8_t>(where), value);
        EXPECT_EQ(r.ah, 0);
        EXPECT_FALSE(r.carry);
    }
    // Reads the dword with the vendor and device IDs. All ones means that nothing is there,
    // whether it is absent, hidden behind a bridge or without power.
    bool answers(int bus, int dev, int fn) { return read(4, bus, dev, fn, 0) != 0xFFFFFFFFu; }

    // Register tunnel at offset 0x38 of the slot 00:05.
    void word(std::uint32_t w, int dev = 5) { write(4, 0, dev, 0, 0x38, w); }
    // The read sequence of the tunnel: idle, select, read, idle. Register 1 takes the writes 0x500
    // and 0xA01, one read, and 0x500 again. The idle words at both ends keep one access from
    // depending on what the last one left selected. The result still has the filler in its upper
    // bits.
    std::uint32_t reg_read(int r, int dev = 5)
    {
        word(idle_word, dev);
        word(0xA00u + static_cast<std::uint32_t>(r), dev);
        const std::uint32_t v = read(4, 0, dev, 0, 0x38);
        word(idle_word, dev);
        return v;
    }
    // Selects like reg_read and then sends the byte in a data word: reg_write(0, 3) writes 0x500,
    // 0xA00, 0x303 and 0x500. The byte has to be in 0 to 0xFF, as a larger one would carry into
    // the digit that marks a data word.
    void reg_write(int r, int byte, int dev = 5)
    {
        word(idle_word, dev);
        word(0xA00u + static_cast<std::uint32_t>(r), dev);
        word(0x300u + static_cast<std::uint32_t>(byte), dev);
        word(idle_word, dev);
    }
    // Drops the filler and keeps the register's own 8 bits. Each call sends four configuration
    // accesses through the tunnel and leaves it idle.
    int control() { return static_cast<int>(reg_read(0) & 0xFF); }
    int status() { return static_cast<int>(reg_read(1) & 0xFF); }
};

// --- Defaults and the installation check -------------------------------------

TEST_F(station_test, empty_file_gives_the_defaults)
{
    // An empty object is a complete station: every key has a default, and the checks below go
    // through them one group at a time.
    ASSERT_TRUE(use(json::object()));
    const platform::bios_present p = bios().present();
    EXPECT_FALSE(p.carry);
    EXPECT_EQ(p.ah, 0);
    EXPECT_EQ(p.edx, 0x20494350u);  // "PCI "
    // Mechanism bits as the default "0x11" gives them. The version 2.10 is split in BCD, 02 in bh
    // and 10 in bl.
    EXPECT_EQ(p.al, 0x11);
    EXPECT_EQ(p.bh, 0x02);
    EXPECT_EQ(p.bl, 0x10);
    // No "last_bus" is given and there are no functions, so the highest bus works out as 0.
    EXPECT_EQ(p.cl, 0);
    EXPECT_EQ(machine->clock_ms(), 0u);
    EXPECT_FALSE(machine->key_hit());
    EXPECT_TRUE(machine->fault_source()->alloc_allowed("pci_dev"));
    // Samples the first byte of each 16-byte step. Without "bios32" there is no directory, and the
    // sampled bytes read 0.
    for (std::uint32_t a = platform::bios_area_start; a < platform::bios_area_end; a += 16)
        ASSERT_EQ(machine->bios_area_byte(a), 0) << std::hex << a;

    // The saved document spells the defaults out. "last_bus" stays null rather than becoming the 0
    // computed above, so a saved station keeps following its routing.
    const json j = saved_json(*machine);
    EXPECT_EQ(j["clock_ms"], 0);
    EXPECT_EQ(j["pci_bios"], json::parse(R"({"present": true, "version": "2.10", "mechanisms": "0x11",
        "last_bus": null, "ah": 0, "edx": "0x20494350", "refuse_calls": false})"));
    EXPECT_FALSE(j.contains("bios32"));
    EXPECT_FALSE(j.contains("lspci"));
    for (const char* key : {"root", "extenders", "keys", "faults"})
        EXPECT_EQ(j[key], json::array()) << key;
}

TEST_F(station_test, installation_check)
{
    // The expected values are in the order carry, ah, edx, al, bh, bl, cl. Where carry or ah is
    // set, the others just fill the row.
    struct check_case {
        const char* what;
        json doc;
        platform::bios_present expected;
    };
    const json bus0 = root_function(0, 0, 0, cfg(0x8086, 0x1237));
    // Two bridges in a row: the first has secondary 2 and subordinate 9, the second secondary 6
    // and subordinate 9, with a function on bus 6. The expected last bus is 6, so a subordinate
    // number without a function behind it does not raise the result.
    const json bridged = root_function(0, 1, 0, bridge(0, 2, 9),
                                       behind_function(0, 0, bridge(2, 6, 9), behind_function(4, 0, cfg(0x1111, 1))));
    // Control 0x10 has power enable on and slot power off, so the card on bus 3 is unpowered. The
    // later case sets 0x50, which adds slot power, and the last bus goes from 0 to 3.
    const json ext = extender(3, 5, 0, plain_card(), "0x10");
    const check_case cases[] = {
        {"version in BCD",
         {{"pci_bios", {{"version", "3.01"}, {"mechanisms", "0x01"}}}},
         {false, 0, 0x20494350, 0x01, 0x03, 0x01, 0}},
        {"ah and edx as given",
         {{"pci_bios", {{"ah", "0x12"}, {"edx", "0x12345678"}}}},
         {false, 0x12, 0x12345678, 0x11, 0x02, 0x10, 0}},
        {"last_bus as given",
         {{"pci_bios", {{"last_bus", 7}}}, {"root", {bus0}}},
         {false, 0, 0x20494350, 0x11, 0x02, 0x10, 7}},
        {"highest bus reached through bridges",
         {{"root", {bus0, bridged}}},
         {false, 0, 0x20494350, 0x11, 0x02, 0x10, 6}},
        {"a card that is not powered does not count",
         {{"root", {bus0}}, {"extenders", {ext}}},
         {false, 0, 0x20494350, 0x11, 0x02, 0x10, 0}},
        {"a powered card counts",
         {{"root", {bus0}}, {"extenders", {with(ext, {{"control", "0x50"}})}}},
         {false, 0, 0x20494350, 0x11, 0x02, 0x10, 3}},
        {"no PCI BIOS",
         {{"pci_bios", {{"present", false}}}, {"root", {bus0}}},
         {true, platform::func_not_supported, 0, 0x01, 0, 0, 0}},
        {"refused",
         {{"pci_bios", {{"refuse_calls", true}}}, {"root", {bus0}}},
         {false, platform::refused_ah, 0, 0x01, 0, 0, 0}},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(use(c.doc));
        const platform::bios_present p = bios().present();
        EXPECT_EQ(p.carry, c.expected.carry);
        EXPECT_EQ(p.ah, c.expected.ah);
        if (c.expected.carry || c.expected.ah)
            continue;  // nothing else is the caller's to use
        EXPECT_EQ(p.edx, c.expected.edx);
        EXPECT_EQ(p.al, c.expected.al);
        EXPECT_EQ(p.bh, c.expected.bh);
        EXPECT_EQ(p.bl, c.expected.bl);
        EXPECT_EQ(p.cl, c.expected.cl);
    }
}

// The last bus is worked out at the time of the call and not once at load. Clearing the secondary
// bus number hides the function on bus 4, and the next check reports 0.
TEST_F(station_test, last_bus_follows_the_routing_when_the_check_is_made)
{
    ASSERT_TRUE(use({{"root", {root_function(0, 1, 0, bridge(0, 4, 4), behind_function(0, 0, cfg(0x1111, 1)))}}}));
    EXPECT_EQ(bios().present().cl, 4);
    write(1, 0, 1, 0, 0x19, 0);  // secondary bus 0: the bridge forwards nothing
    EXPECT_EQ(bios().present().cl, 0);
}

// --- Configuration space -------------------------------------------------------

TEST_F(station_test, misaligned_access_is_refused_and_stores_nothing)
{
    // A known dword at 0x40, so that a misaligned write that got through would show in the
    // comparison after it.
    ASSERT_TRUE(use({{"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000).set(0x40, 0x11223344, 4))}}}));
    // A word has to start at an even offset and a dword at a multiple of 4. The pairs are the
    // misaligned offsets of one dword, among them 0x43, where a word would cross into the next
    // dword. Dword 0x42 is included because it is aligned for a word but not for a dword.
    const std::pair<int, int> cases[] = {{2, 0x41}, {2, 0x43}, {4, 0x41}, {4, 0x42}, {4, 0x43}};
    for (const auto& [width, where] : cases) {
        SCOPED_TRACE(testing::Message() << "width " << width << " at " << std::hex << where);
        const platform::bios_read r = bios().cfg_read(width, 0, devfn(3), static_cast<std::uint8_t>(where));
        EXPECT_EQ(r.ah, platform::bad_register_number);
        EXPECT_TRUE(r.carry);
        const platform::bios_status w = bios().cfg_write(width, 0, devfn(3), static_cast<std::uint8_t>(where), 0);
        EXPECT_EQ(w.ah, platform::bad_register_number);
        EXPECT_TRUE(w.carry);
        // Read after both refused calls: the write tried to store 0, and the dword must still be
        // whole.
        EXPECT_EQ(read(4, 0, 3, 0, 0x40), 0x11223344u);
    }
    // The same widths aligned are fine.
    write(2, 0, 3, 0, 0x42, 0xBEEF);
    // The word replaces the upper half, offsets 0x42 and 0x43, and leaves 0x3344 in the lower one.
    EXPECT_EQ(read(4, 0, 3, 0, 0x40), 0xBEEF3344u);
}

// Covers a function number that the device lacks and a bus that nothing leads to. The result is
// all ones in the width asked for, and the call itself reports success.
TEST_F(station_test, absent_function_reads_all_ones_and_takes_no_writes)
{
    ASSERT_TRUE(use({{"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000))}}}));
    EXPECT_EQ(read(1, 0, 3, 1, 0x00), 0xFFu);
    EXPECT_EQ(read(2, 0, 3, 1, 0x02), 0xFFFFu);
    EXPECT_EQ(read(4, 0, 3, 1, 0x40), 0xFFFFFFFFu);
    EXPECT_EQ(read(4, 1, 3, 0, 0x00), 0xFFFFFFFFu);  // same device on another bus
    // These writes are accepted and go nowhere. The reads after them show that they neither
    // reached function 0 of the device nor made the absent function store something.
    write(4, 0, 3, 1, 0x40, 0x12345678);
    write(4, 1, 3, 0, 0x40, 0x12345678);
    EXPECT_EQ(read(4, 0, 3, 0, 0x40), 0u);
    EXPECT_EQ(read(4, 0, 3, 1, 0x40), 0xFFFFFFFFu);
}

TEST_F(station_test, identity_bytes_and_readonly_ranges_ignore_writes)
{
    // The header byte decides which offsets are fixed. An offset in the fixed list must keep its
    // value, and one outside it and outside the common list must take the write.
    struct fixed_case {
        const char* what;
        std::uint8_t header;
        json readonly;
        std::vector<int> fixed;  // besides IDs, revision/class, header type and interrupt pin
    };
    // The layout follows the low 7 bits of the header type. 0x80 behaves like 0x00, and 0x82 has
    // the fixed offsets of type 2. An unknown type such as 0x7F keeps just the common identity
    // bytes. The case with readonly ranges adds its ranges to those of type 0.
    const fixed_case cases[] = {
        {"type 0: subsystem IDs, capability pointer", 0x00, nullptr, {0x2C, 0x2D, 0x2E, 0x2F, 0x34}},
        {"type 0, multi-function", 0x80, nullptr, {0x2C, 0x2D, 0x2E, 0x2F, 0x34}},
        {"type 1: capability pointer", 0x01, nullptr, {0x34}},
        {"type 2: capability pointer, subsystem IDs", 0x82, nullptr, {0x14, 0x40, 0x41, 0x42, 0x43}},
        {"other header type", 0x7F, nullptr, {}},
        {"readonly ranges",
         0x00,
         {"0x50-0x52", "0x60", "0xFF"},
         {0x2C, 0x2D, 0x2E, 0x2F, 0x34, 0x50, 0x51, 0x52, 0x60, 0xFF}},
    };
    for (const fixed_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each byte its own offset as value, so that a write or read at a wrong offset shows
        // up. Offset 0x0E is left out because it holds the header type that the case is about.
        cfg pattern(0x8086, 0x7000, 0x060100, c.header);
        for (int o = 0; o < 256; ++o)
            if (o != 0x0E)
                pattern.set(o, static_cast<std::uint32_t>(o));
        json f = root_function(0, 3, 0, pattern);
        // With a null value the key is left out of the document altogether.
        if (!c.readonly.is_null())
            f["readonly"] = c.readonly;
        ASSERT_TRUE(use({{"root", {f}}}));
        std::vector<bool> fixed(256, false);
        // Vendor and device ID, revision and class, header type and interrupt pin: fixed whatever
        // the header type is.
        for (int o : {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0E, 0x3D})
            fixed[static_cast<std::size_t>(o)] = true;
        for (int o : c.fixed)
            fixed[static_cast<std::size_t>(o)] = true;
        for (int o = 0; o < 256; ++o) {
            const std::uint32_t old = read(1, 0, 3, 0, o);
            // Flips every bit of the byte, so the written value differs from the old one in all
            // positions and a partly fixed byte would be noticed too.
            write(1, 0, 3, 0, o, old ^ 0xFF);
            EXPECT_EQ(read(1, 0, 3, 0, o), fixed[static_cast<std::size_t>(o)] ? old : old ^ 0xFF)
                << "offset 0x" << std::hex << o;
        }
    }
}

// A write that spans fixed and writable bytes is applied byte by byte. It is neither refused for
// the fixed ones nor stored whole.
TEST_F(station_test, wide_writes_change_only_the_writable_bytes)
{
    ASSERT_TRUE(use({{"root",
                      {with(root_function(0, 3, 0, cfg(0x8086, 0x7000, 0x060100, 0x80).set(0x3C, 0x010B, 2)),
                            {{"readonly", {"0x41-0x42"}}})}}}));
    write(4, 0, 3, 0, 0x00, 0xFFFFFFFF);
    write(4, 0, 3, 0, 0x0C, 0xFFFFFFFF);
    write(2, 0, 3, 0, 0x3C, 0xFFFF);
    write(4, 0, 3, 0, 0x40, 0xFFFFFFFF);
    EXPECT_EQ(read(4, 0, 3, 0, 0x00), 0x70008086u);
    // Of the four bytes from 0x0C, just 0x0E is fixed. It keeps 0x80, and the others become 0xFF,
    // which reads as 0xFF80FFFF.
    EXPECT_EQ(read(4, 0, 3, 0, 0x0C), 0xFF80FFFFu);
    // The line takes 0xFF and the pin keeps 0x01. At 0x40 the outer bytes take the write and the
    // two read-only ones stay 0, which gives 0xFF0000FF.
    EXPECT_EQ(read(2, 0, 3, 0, 0x3C), 0x01FFu);
    EXPECT_EQ(read(4, 0, 3, 0, 0x40), 0xFF0000FFu);
}

TEST_F(station_test, base_address_registers_decode_their_sizes)
{
    // The function starts with initial in the BAR's dword. reads_first is what it gives before a
    // write, and reads_after what it gives once written has been stored at where in the given
    // width.
    struct bar_case {
        const char* what;
        std::uint8_t header;
        json bars;
        int where;  // the BAR's dword
        std::uint32_t initial;
        std::uint32_t reads_first;
        int width;
        std::uint32_t written;
        std::uint32_t reads_after;
    };
    // A size clears the address bits below it, and the type bits keep their initial values. Size
    // 0x1000 turns 0xFEA01234 into 0xFEA01000. The I/O BAR of size 0x20 turns all ones into
    // 0xFFFFFFE0 and keeps its bit 0, so it reads 0xFFFFFFE1. A byte write of 0xFF at 0x11 sets
    // just bits 15:12, and the result is 0xFEBFF000.
    const bar_case cases[] = {
        {"memory BAR sized", 0, {0x1000}, 0x10, 0xFEBF0000, 0xFEBF0000, 4, 0xFFFFFFFF, 0xFFFFF000},
        {"memory BAR takes an address", 0, {0x1000}, 0x10, 0xFEBF0000, 0xFEBF0000, 4, 0xFEA01234, 0xFEA01000},
        {"64-bit prefetchable type bits", 0, {0x100000, 0}, 0x10, 0xE000000C, 0xE000000C, 4, 0xFFFFFFFF, 0xFFF0000C},
        {"upper half of size 0", 0, {0x100000, 0}, 0x14, 0x12345678, 0, 4, 0xFFFFFFFF, 0},
        {"I/O BAR", 0, {0x20}, 0x10, 0x0000E001, 0x0000E001, 4, 0xFFFFFFFF, 0xFFFFFFE1},
        {"byte write into a BAR", 0, {0x1000}, 0x10, 0xFEBF0000, 0xFEBF0000, 1, 0xFF, 0xFEBF0000},
        {"byte write into a BAR's address bits", 0, {0x1000}, 0x11, 0xFEBF0000, 0xFEBF0000, 1, 0xFF, 0xFEBFF000},
        {"size 0: not implemented", 0, {0, 0x100}, 0x10, 0xFEBF0000, 0, 4, 0xFFFFFFFF, 0},
        {"missing size counts as 0", 0, {0x100}, 0x24, 0xFEBF0000, 0, 4, 0xFFFFFFFF, 0},
        {"without bars the bytes store", 0, nullptr, 0x10, 0xFEBF0000, 0xFEBF0000, 4, 0xFFFFFFFF, 0xFFFFFFFF},
        {"bridge: BAR 1", 1, {0x100, 0x100, 0x100}, 0x14, 0x0000D001, 0x0000D001, 4, 0xFFFFFFFF, 0xFFFFFF01},
        {"bridge: 0x18 is no BAR", 1, {0x100, 0x100, 0x100}, 0x18, 0x00010100, 0x00010100, 4, 0xFFFFFFFF, 0xFFFFFFFF},
        {"CardBus: one BAR", 2, {0x1000, 0x1000}, 0x10, 0xFC402000, 0xFC402000, 4, 0xFFFFFFFF, 0xFFFFF000},
        {"CardBus: 0x18 is no BAR", 2, {0x1000, 0x1000}, 0x18, 0, 0, 4, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const bar_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The start of the dword that holds where, so that a byte write at 0x11 is checked through
        // the dword at 0x10.
        const int dword = c.where & ~3;
        json f = root_function(0, 3, 0, cfg(0x8086, 0x7000, 0, c.header).set(dword, c.initial, 4));
        // Leaving "bars" out differs from giving sizes of 0: without the key the bytes store as
        // plain memory, and with size 0 the register reads 0.
        if (!c.bars.is_null())
            f["bars"] = c.bars;
        ASSERT_TRUE(use({{"root", {f}}}));
        // Checked before the write, since a BAR of size 0 already hides the initial value the
        // config text gave it.
        EXPECT_EQ(read(4, 0, 3, 0, dword), c.reads_first);
        write(c.width, 0, 3, 0, c.where, c.written);
        EXPECT_EQ(read(4, 0, 3, 0, dword), c.reads_after);
    }
}

// --- Routing ----------------------------------------------------------------

TEST_F(station_test, bridges_forward_the_buses_their_registers_name)
{
    // 00:01.0 bridge -> [ dev 0: 1111, dev 2: bridge (secondary 2, subordinate 2) -> [ dev 3: 3333 ] ]
    struct route_case {
        const char* what;
        std::uint8_t header;
        int secondary, subordinate;
        const char* answering;  // at 1:0.0, 1:2.0, 2:0.0, 2:2.0, 2:3.0
    };
    // A bridge forwards the buses from its secondary to its subordinate number. With 1 and 1 the
    // nested bridge at 1:2.0 still answers, but bus 2 behind it is not forwarded. With 2 and 2 the
    // two children sit on bus 2 themselves, and 2:3.0 finds nothing, as the function at dev 3 is
    // one level further down.
    const route_case cases[] = {
        {"configured", 0x01, 1, 2, "yy--y"},
        {"CardBus bridge alike", 0x02, 1, 2, "yy--y"},
        {"subordinate stops short of the nested bridge's bus", 0x01, 1, 1, "yy---"},
        {"unconfigured", 0x01, 0, 0, "-----"},
        {"subordinate below secondary", 0x01, 3, 1, "-----"},
        {"children sit on the secondary bus", 0x01, 2, 2, "--yy-"},
    };
    const int where[][2] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {2, 3}};
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The nested bridge keeps the same numbers in all cases; the outer one is what varies.
        const json nested = behind_function(2, 0, bridge(1, 2, 2), behind_function(3, 0, cfg(0x3333, 1)));
        ASSERT_TRUE(use({{"root",
                          {root_function(0, 1, 0, bridge(0, c.secondary, c.subordinate, c.header),
                                         {behind_function(0, 0, cfg(0x1111, 1)), nested})}}}));
        std::string got;
        // Builds one letter per address in the order of where, so that a failure shows the whole
        // pattern at once.
        for (const auto& [bus, dev] : where)
            got += answers(bus, dev, 0) ? 'y' : '-';
        EXPECT_EQ(got, c.answering);
    }
}

// Bridge numbers switch the access to the functions behind, not their contents. The child keeps
// its registers while hidden, and a write sent to it meanwhile is lost.
TEST_F(station_test, writing_the_bus_numbers_back_makes_children_answer)
{
    ASSERT_TRUE(use({{"root", {root_function(0, 1, 0, bridge(0, 0, 0), behind_function(0, 0, cfg(0x1111, 1)))}}}));
    EXPECT_FALSE(answers(1, 0, 0));
    write(4, 1, 0, 0, 0x40, 0x12345678);  // goes nowhere
    // Secondary 1 and subordinate 1 in one dword, with primary 0 in the lowest byte.
    write(4, 0, 1, 0, 0x18, 0x00010100);
    ASSERT_TRUE(answers(1, 0, 0));
    EXPECT_EQ(read(4, 1, 0, 0, 0x00), 0x00011111u);
    // Still 0, so the write made while the bridge was unconfigured was not kept for later.
    EXPECT_EQ(read(4, 1, 0, 0, 0x40), 0u);
    write(4, 1, 0, 0, 0x40, 0xCAFE);
    write(4, 0, 1, 0, 0x18, 0);
    EXPECT_FALSE(answers(1, 0, 0));
    // The same numbers in two byte writes. After the first one, secondary 1 is above subordinate 0
    // and nothing is forwarded yet; the second write opens the bus.
    write(1, 0, 1, 0, 0x19, 1);
    write(1, 0, 1, 0, 0x1A, 1);
    // The value stored before the bridge was cleared is still there, so hiding a function does not
    // reset it.
    EXPECT_EQ(read(4, 1, 0, 0, 0x40), 0xCAFEu);
}

// --- Extenders ---------------------------------------------------------------

TEST_F(station_test, tunnel_intercepts_dword_accesses_at_0x38_of_function_0)
{
    // Both functions have their own bytes at 0x38, which makes it visible whether an access went
    // to the tunnel or to the card. Function 1 names dev 5, which is allowed because it is the
    // extender's own slot.
    const json slot = card_of({card_function(0, cfg(0x1234, 0x5678).set(0x38, 0x11223344, 4)),
                               with(card_function(1, cfg(0x1234, 0x5679).set(0x38, 0x55667788, 4)), {{"dev", 5}})});
    ASSERT_TRUE(use({{"extenders", {with(extender(0, 5, 2, slot, "0x41"), {{"module", "0x0D"}})}}}));
    EXPECT_EQ(read(4, 0, 5, 0, 0x38), filler);  // nothing selected yet
    EXPECT_EQ(reg_read(0), filler | 0x41);
    EXPECT_EQ(reg_read(1), filler | 0x04);
    // The module address 2 shows in bits 7:6 as 0x80, and the low bits are the 0x0D the station
    // was given.
    EXPECT_EQ(reg_read(2), filler | 0x80 | 0x0D);
    // Register numbers without a register behind them can be selected and read as 0 under the
    // filler.
    EXPECT_EQ(reg_read(3), filler);
    EXPECT_EQ(reg_read(0xFF), filler);
    // From here the words are sent one by one, without the idle words of reg_read, to see what
    // stays selected between accesses.
    word(0xA00);
    EXPECT_EQ(read(4, 0, 5, 0, 0x38), filler | 0x41);
    word(0x30C);  // NOGO LED on; the register stays selected
    EXPECT_EQ(read(4, 0, 5, 0, 0x38), filler | 0x45);
    word(idle_word);
    EXPECT_EQ(read(4, 0, 5, 0, 0x38), filler);
    // With a register selected, 0x308 would switch the NOGO LED off and leave 0x41. The unchanged
    // 0x45 shows that the word was dropped.
    word(0x308);  // a data word with nothing selected
    EXPECT_EQ(control(), 0x45);

    // What the tunnel does not take reaches the card.
    EXPECT_EQ(read(1, 0, 5, 0, 0x38), 0x44u);
    // Byte and word accesses pass the tunnel by even at its own offset: the upper word of
    // 0x11223344 comes from the card. Function 1 gets its dword at 0x38 too, because the tunnel
    // belongs to function 0.
    EXPECT_EQ(read(2, 0, 5, 0, 0x3A), 0x1122u);
    EXPECT_EQ(read(4, 0, 5, 1, 0x38), 0x55667788u);
    EXPECT_EQ(read(4, 0, 5, 0, 0x34), 0u);
    EXPECT_EQ(read(4, 0, 5, 0, 0x00), 0x56781234u);
}

// The tunnel belongs to the extender and not to the card, so the register can be read with the
// slot empty. Accesses outside it find no card and read all ones, including the byte at 0x38.
TEST_F(station_test, tunnel_answers_at_an_empty_slot)
{
    ASSERT_TRUE(use({{"extenders", {extender(0, 5, 1, plain_card(false))}}}));
    EXPECT_EQ(reg_read(1), filler | 0x01);
    EXPECT_EQ(read(4, 0, 5, 0, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(read(4, 0, 5, 1, 0x38), 0xFFFFFFFFu);
    EXPECT_EQ(read(1, 0, 5, 0, 0x38), 0xFFu);
}

TEST_F(station_test, control_register_applies_the_fields_whose_apply_bit_is_set)
{
    // Starts from a control value, applies the writes in order, and gives the value read
    // afterwards. The expected text is compared both as a number and in the form the station
    // saves.
    struct control_case {
        const char* initial;
        std::vector<int> writes;
        const char* reads;  // as the station writes it back
    };
    // The register is four pairs of bits, the lower one a value and the upper one its apply bit.
    // 0xC0 applies slot power on and gives 0x40, 0x80 applies it off, and 0x55 has no apply bit
    // and changes nothing. From 0x14, the write 3 gives 0x15, and 0x80 then clears a slot power
    // bit that is already 0.
    const control_case cases[] = {
        {"0x00", {3}, "0x01"},    {"0x01", {2}, "0x00"},       {"0x00", {12}, "0x04"},
        {"0x04", {8}, "0x00"},    {"0x00", {0x30}, "0x10"},    {"0x10", {0x20}, "0x00"},
        {"0x00", {0xC0}, "0x40"}, {"0x40", {0x80}, "0x00"},    {"0x00", {0xF0}, "0x50"},
        {"0x00", {0xFF}, "0x55"}, {"0x55", {10}, "0x50"},      {"0x55", {0x55}, "0x55"},
        {"0x00", {0x55}, "0x00"}, {"0x14", {3, 0x80}, "0x15"}, {"0x45", {0x20, 0xC0}, "0x45"},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.initial << ", write " << ::testing::PrintToString(c.writes));
        ASSERT_TRUE(use({{"extenders", {extender(0, 5, 1, plain_card(), c.initial)}}}));
        // Base 16 accepts the "0x" prefix. The check comes first to show that the loaded value
        // reads back before it is written to.
        EXPECT_EQ(control(), std::stoi(c.initial, nullptr, 16));
        for (int w : c.writes)
            reg_write(0, w);
        EXPECT_EQ(control(), std::stoi(c.reads, nullptr, 16));
        EXPECT_EQ(saved_json(*machine)["extenders"][0]["control"], c.reads);
    }
}

TEST_F(station_test, status_register)
{
    // The status byte expected for a card, a control value and a list of shorted rails.
    struct status_case {
        const char* what;
        bool present;
        const char* control;
        json shorts;
        int status;
    };
    // Bit 0 means an empty slot, bit 2 power good and bit 3 a failure. Bits 4 to 7 stand for
    // +3.3V, +5V, +12V and -12V. Shorts on +3.3V and -12V therefore give 0x10, 0x80 and 0x08,
    // together 0x98. Shorts show only on a present and powered card; in the other cases they are
    // left out of the byte.
    const status_case cases[] = {
        {"empty slot", false, "0x00", json::array(), 0x01},
        {"empty slot, shorts not shown", false, "0x50", {"+5V"}, 0x01},
        {"power enable off: powered, good", true, "0x00", json::array(), 0x04},
        {"slot power on: good", true, "0x50", json::array(), 0x04},
        {"power enable on, slot power off: unpowered", true, "0x10", json::array(), 0x00},
        {"unpowered card hides its shorts", true, "0x10", {"+12V"}, 0x00},
        {"failure with the rails shorted", true, "0x50", {"+3.3V", "-12V"}, 0x98},
        {"every rail", true, "0x00", {"+3.3V", "+5V", "+12V", "-12V"}, 0xF8},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.what);
        json slot = plain_card(c.present);
        // plain_card sets no shorts, so the case's list is put into the card here. An empty list
        // is given as an array, not left out.
        slot["shorts"] = c.shorts;
        ASSERT_TRUE(use({{"extenders", {extender(0, 5, 1, slot, c.control)}}}));
        EXPECT_EQ(status(), c.status);
        reg_write(1, 0xFF);  // status is read only
        EXPECT_EQ(status(), c.status);
    }
}

// Reading and saving differ here. A read shows the module address in the top two bits, and the
// saved file keeps the byte as it was written.
TEST_F(station_test, module_register_reads_the_address_and_the_low_bits_written)
{
    ASSERT_TRUE(use({{"extenders", {extender(0, 5, 2, plain_card())}}}));
    // The mask keeps 12 bits, and the filler has none of them set, so this is address 2 in bits
    // 7:6 with the low bits still 0.
    EXPECT_EQ(reg_read(2) & 0xFFF, 0x080u);
    reg_write(2, 0x1F);
    EXPECT_EQ(reg_read(2), filler | 0x9F);
    // The top two bits of 0xC5 are replaced by the address on reading, which gives 0x80 | 0x05.
    // The saved "module" is 0xC5 all the same.
    reg_write(2, 0xC5);
    EXPECT_EQ(reg_read(2), filler | 0x85);
    EXPECT_EQ(saved_json(*machine)["extenders"][0]["module"], "0xC5");
    EXPECT_EQ(saved_json(*machine)["extenders"][0]["module_address"], 2);
}

// A write to register 2 steers the beeper: bit 5 applies the change, bit 4 switches on or off, and
// the low four bits are the frequency. A beep is recorded with the clock at its start and at its
// end, after those the file already had.
TEST_F(station_test, beeps_are_recorded_with_virtual_times_and_frequency)
{
    ASSERT_TRUE(
        use({{"clock_ms", 1000},
             {"extenders",
              {{{"dev", 5}, {"card", plain_card()}, {"beeps", {{{"on_ms", 1}, {"off_ms", 2}, {"freq", 3}}}}}}}}));
    // The apply bit without the on bit, while nothing sounds: no record may come of it.
    reg_write(2, 0x28);  // off while silent
    machine->wait_ms(100);
    reg_write(2, 0x38);  // on, frequency 8
    machine->wait_ms(300);
    // The second switch-on carries frequency 15, but the running beep keeps its start and its
    // frequency 8.
    reg_write(2, 0x3F);  // on again: the beep goes on
    machine->wait_ms(200);
    reg_write(2, 0x1F);  // no apply bit: the beep goes on
    machine->wait_ms(100);
    // The clock is at 1000 + 100 + 300 + 200 + 100 = 1700 here, which is the off_ms of the first
    // new record.
    reg_write(2, 0x2F);  // off
    machine->wait_ms(50);
    // Starts at 1750 with frequency 10 and is switched off 150 ms later, at 1900.
    reg_write(2, 0x3A);
    machine->wait_ms(150);
    reg_write(2, 0x20);
    EXPECT_EQ(saved_json(*machine)["extenders"][0]["beeps"], json::parse(R"([
        {"on_ms": 1, "off_ms": 2, "freq": 3},
        {"on_ms": 1100, "off_ms": 1700, "freq": 8},
        {"on_ms": 1750, "off_ms": 1900, "freq": 10}])"));
}

TEST_F(station_test, card_answers_only_while_present_and_powered)
{
    // Whether a card answers for a given presence and control value. The same answer is expected
    // of a direct read and of the search by ID.
    struct power_case {
        bool present;
        const char* control;
        bool answers;
    };
    // A card is without power in one combination, power enable on (0x10) with slot power off
    // (0x40). With power enable off it is powered whatever slot power says, so 0x00 answers and
    // 0x15 does not.
    const power_case cases[] = {
        {true, "0x00", true},  {true, "0x40", true},   {true, "0x10", false},  {true, "0x50", true},
        {true, "0x15", false}, {false, "0x00", false}, {false, "0x50", false},
    };
    for (const power_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "present " << c.present << ", control " << c.control);
        ASSERT_TRUE(use({{"extenders", {extender(0, 5, 1, plain_card(c.present), c.control)}}}));
        EXPECT_EQ(answers(0, 5, 0), c.answers);
        const platform::bios_find f = bios().find_device(0x1234, 0x5678, 0);
        EXPECT_EQ(f.ah, c.answers ? 0 : platform::device_not_found);
        // Compares the location in both directions: a search that fails must not report the slot
        // of the hidden card.
        EXPECT_EQ(f.bus == 0 && f.devfn == devfn(5), c.answers);
    }
}

TEST_F(station_test, card_is_reset_when_it_becomes_powered)
{
    // One action on the station: a write of value to the control register, or a wait of value
    // milliseconds that may pass a plug event.
    struct step {
        char what;  // 'c' control write, 'w' wait
        int value;
    };
    // A starting state, the steps, and whether the card must have been reset by the end. All cases
    // end with the card present and powered, so that its registers can be read.
    struct reset_case {
        const char* what;
        bool present;
        const char* control;
        json plug;
        std::vector<step> steps;
        bool reset;
    };
    // The change from unpowered to powered is what resets a card. Writing 0xF0 to control 0x00
    // switches power enable and slot power on together, so the card has power before and after and
    // keeps its registers. Writing 0x80 and then 0xC0 takes the power away in between, and the
    // card comes back reset.
    const reset_case cases[] = {
        {"slot power switched on", true, "0x10", json::array(), {{'c', 0xC0}}, true},
        {"power enable switched off", true, "0x10", json::array(), {{'c', 0x20}}, true},
        {"already powered", true, "0x00", json::array(), {{'c', 0xF0}}, false},
        {"LEDs only", true, "0x50", json::array(), {{'c', 0x0F}}, false},
        {"slot power off and on", true, "0x50", json::array(), {{'c', 0x80}, {'c', 0xC0}}, true},
        {"plugged in, powered", false, "0x00", {{{"at_ms", 100}, {"card", "in"}}}, {{'w', 100}}, true},
        {"plugged out and in",
         true,
         "0x00",
         {{{"at_ms", 100}, {"card", "out"}}, {{"at_ms", 200}, {"card", "in"}}},
         {{'w', 300}},
         true},
        {"plugged in unpowered, then powered",
         false,
         "0x10",
         {{{"at_ms", 100}, {"card", "in"}}},
         {{'w', 100}, {'c', 0xC0}},
         true},
    };
    for (const reset_case& c : cases) {
        SCOPED_TRACE(c.what);
        // "plug" is given in all cases, as an empty array where no event is wanted.
        ASSERT_TRUE(use(
            {{"extenders", {with(extender(0, 5, 1, plain_card(c.present), c.control), {{"plug", c.plug}})}}}));
        for (const step& s : c.steps) {
            if (s.what == 'c')
                reg_write(0, s.value);
            else
                machine->wait_ms(static_cast<std::uint32_t>(s.value));
        }
        ASSERT_TRUE(answers(0, 5, 0));
        // The byte at 0x40 tells the two outcomes apart: 0 after a reset, 0x5A from plain_card
        // otherwise. The IDs on the next line survive either way.
        EXPECT_EQ(read(1, 0, 5, 0, 0x40), c.reset ? 0u : 0x5Au);
        EXPECT_EQ(read(4, 0, 5, 0, 0x00), 0x56781234u);
    }
}

TEST_F(station_test, power_up_reset_clears_writable_bytes_of_every_function_of_the_card)
{
    // Function 0 of the card is itself a multi-function bridge with bus 1 behind it, so the reset
    // has to reach a function that is not at the slot.
    const cfg bridge_card = bridge(0, 1, 1, 0x81).set(0x04, 0x0007, 2).set(0x3C, 0x010B, 2).set(0x1C, 0xF0F0, 2);
    // The leaf has bytes of both kinds: the command word, BAR, interrupt line and 0x80 must be
    // cleared, and the subsystem IDs and interrupt pin must stay.
    const cfg leaf = cfg(0xAAAA, 0x0001, 0x020000)
                         .set(0x04, 0x0006, 2)
                         .set(0x10, 0xFEB00000, 4)
                         .set(0x2C, 0x11112222, 4)
                         .set(0x3C, 0x010A, 2)
                         .set(0x80, 0xFF);
    // The second function adds a BAR with type bits, a BAR of size 0, a capability pointer and a
    // byte at 0x44 that the card declares read-only.
    const cfg second = cfg(0x8086, 0x7010, 0x010180, 0x80)
                           .set(0x10, 0xFEC00008, 4)
                           .set(0x14, 0xD001, 4)
                           .set(0x3C, 0x020A, 2)
                           .set(0x34, 0x40)
                           .set(0x44, 0x77);
    const json slot = card_of({card_function(0, bridge_card, with(behind_function(0, 0, leaf), {{"bars", {0x100}}})),
                               with(card_function(1, second), {{"bars", {0x1000, 0}}, {"readonly", {"0x44"}}})});
    // Loaded with power enable on and slot power off, so neither function answers until the
    // control write below powers the slot.
    ASSERT_TRUE(use({{"extenders", {extender(0, 5, 1, slot, "0x10")}}}));
    EXPECT_FALSE(answers(0, 5, 0));
    EXPECT_FALSE(answers(0, 5, 1));
    // Applies slot power on, which gives 0x50. The card goes from unpowered to powered, and this
    // one write resets all its functions.
    reg_write(0, 0xC0);

    EXPECT_EQ(read(4, 0, 5, 1, 0x00), 0x70108086u);
    EXPECT_EQ(read(4, 0, 5, 1, 0x08), 0x01018000u);
    EXPECT_EQ(read(1, 0, 5, 1, 0x0E), 0x80u);
    EXPECT_EQ(read(4, 0, 5, 1, 0x10), 0x00000008u);  // type bits stay
    EXPECT_EQ(read(4, 0, 5, 1, 0x14), 0u);           // not implemented
    EXPECT_EQ(read(2, 0, 5, 1, 0x3C), 0x0200u);      // pin stays, line cleared
    EXPECT_EQ(read(1, 0, 5, 1, 0x34), 0x40u);
    EXPECT_EQ(read(1, 0, 5, 1, 0x44), 0x77u);  // readonly

    EXPECT_EQ(read(4, 0, 5, 0, 0x04), 0x00000000u);
    EXPECT_EQ(read(4, 0, 5, 0, 0x18), 0u);  // bus numbers cleared: the child is hidden
    EXPECT_EQ(read(4, 0, 5, 0, 0x1C), 0u);
    EXPECT_FALSE(answers(1, 0, 0));
    // The reset cleared the bridge's bus numbers, so they are written again before the leaf can be
    // inspected.
    write(4, 0, 5, 0, 0x18, 0x00010100);
    ASSERT_TRUE(answers(1, 0, 0));
    EXPECT_EQ(read(4, 1, 0, 0, 0x00), 0x0001AAAAu);
    EXPECT_EQ(read(4, 1, 0, 0, 0x04), 0u);
    EXPECT_EQ(read(4, 1, 0, 0, 0x10), 0u);
    EXPECT_EQ(read(4, 1, 0, 0, 0x2C), 0x11112222u);  // subsystem IDs stay
    EXPECT_EQ(read(2, 1, 0, 0, 0x3C), 0x0100u);
    EXPECT_EQ(read(1, 1, 0, 0, 0x80), 0u);
}

// --- PCI BIOS calls --------------------------------------------------------------

TEST_F(station_test, find_device_and_class_count_answering_functions_by_bus_and_devfn)
{
    // File order differs from bus/devfn order on purpose.
    const json doc = {
        {"root",
         {root_function(0, 1, 0, bridge(0, 1, 1),
                        {behind_function(1, 0, cfg(0x8086, 0x7000, 0x060100)),
                         behind_function(0, 0, cfg(0x10DE, 0x0100, 0x030000))}),
          root_function(0, 3, 0, cfg(0x8086, 0x7000, 0x060100, 0x80)),
          root_function(0, 3, 1, cfg(0x8086, 0x7010, 0x010180)),
          root_function(0, 2, 0, bridge(0, 0, 0), behind_function(0, 0, cfg(0x8086, 0x7000, 0x060100))),
          root_function(0, 0, 0, cfg(0x8086, 0x1237, 0x060000))}},
        {"extenders",
         {{{"dev", 5}, {"card", card_of({card_function(0, cfg(0x8086, 0x7000, 0x060100))})}},
          {{"dev", 6}, {"control", "0x10"}, {"card", card_of({card_function(0, cfg(0x8086, 0x7000, 0x060100))})}}}}};
    ASSERT_TRUE(use(doc));

    // by_class chooses the call: find_class with class_code, or find_device with vendor and
    // device. Bus, dev and fn count just where ah is 0.
    struct find_case {
        const char* what;
        bool by_class;
        std::uint16_t vendor, device;
        std::uint32_t class_code;
        std::uint16_t index;
        std::uint8_t ah;
        int bus, dev, fn;
    };
    // The matches for 8086:7000 in order are 00:03.0, the powered card at 00:05.0 and 01:01.0
    // behind the bridge. The function behind 00:02.0 is hidden, as that bridge has bus numbers 0,
    // and the card in slot 6 has no power. Index 3 is therefore past the end. Indexes count from
    // 0.
    const find_case cases[] = {
        {"first", false, 0x8086, 0x7000, 0, 0, 0, 0, 3, 0},
        {"card at its slot", false, 0x8086, 0x7000, 0, 1, 0, 0, 5, 0},
        {"behind a bridge", false, 0x8086, 0x7000, 0, 2, 0, 1, 1, 0},
        {"past the last: hidden and unpowered ones do not count", false, 0x8086, 0x7000, 0, 3,
         platform::device_not_found, 0, 0, 0},
        {"second function", false, 0x8086, 0x7010, 0, 0, 0, 0, 3, 1},
        {"unknown device", false, 0x8086, 0x9999, 0, 0, platform::device_not_found, 0, 0, 0},
        {"vendor FFFF", false, 0xFFFF, 0x7000, 0, 0, platform::bad_vendor_id, 0, 0, 0},
        {"class", true, 0, 0, 0x060100, 0, 0, 0, 3, 0},
        {"class, third", true, 0, 0, 0x060100, 2, 0, 1, 1, 0},
        {"class, bits 31:24 ignored", true, 0, 0, 0xFF030000, 0, 0, 1, 0, 0},
        {"class with programming interface", true, 0, 0, 0x010180, 0, 0, 0, 3, 1},
        {"class not there", true, 0, 0, 0x0C0300, 0, platform::device_not_found, 0, 0, 0},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::bios_find f =
            c.by_class ? bios().find_class(c.class_code, c.index) : bios().find_device(c.vendor, c.device, c.index);
        EXPECT_EQ(f.ah, c.ah);
        // In a search the carry flag goes with a nonzero status.
        EXPECT_EQ(f.carry, c.ah != 0);
        // A failed search has no location to compare.
        if (c.ah == 0) {
            EXPECT_EQ(f.bus, c.bus);
            EXPECT_EQ(f.devfn, devfn(c.dev, c.fn));
        }
    }
}

// With "refuse_calls" set, the calls answer with refused_ah and leave carry clear, so a caller
// that looks at carry alone would take them for a success. The saved state before and after shows
// that nothing was stored.
TEST_F(station_test, refused_calls_store_nothing)
{
    json doc = {{"extenders", {extender(0, 5, 1, plain_card())}},
                {"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000))}}};
    doc["pci_bios"] = {{"refuse_calls", true}};
    ASSERT_TRUE(use(doc));
    const json before = saved_json(*machine);

    const platform::bios_read r = bios().cfg_read(4, 0, devfn(3), 0);
    EXPECT_EQ(r.ah, platform::refused_ah);
    EXPECT_FALSE(r.carry);
    // A misaligned offset gives refused_ah and not bad_register_number: the refusal comes before
    // the arguments are looked at.
    const platform::bios_read misaligned = bios().cfg_read(4, 0, devfn(3), 1);
    EXPECT_EQ(misaligned.ah, platform::refused_ah);
    const platform::bios_status w = bios().cfg_write(4, 0, devfn(3), 0x40, 0x12345678);
    EXPECT_EQ(w.ah, platform::refused_ah);
    EXPECT_FALSE(w.carry);
    // Tunnel words go nowhere either.
    for (std::uint32_t v : {idle_word, 0xA00u, 0x303u, idle_word})
        EXPECT_EQ(bios().cfg_write(4, 0, devfn(5), 0x38, v).ah, platform::refused_ah);
    // The second search has vendor FFFF, which otherwise gives bad_vendor_id; here it is refused
    // like the rest.
    for (const platform::bios_find f :
         {bios().find_device(0x8086, 0x7000, 0), bios().find_device(0xFFFF, 0, 0), bios().find_class(0x000000, 0)}) {
        EXPECT_EQ(f.ah, platform::refused_ah);
        EXPECT_FALSE(f.carry);
    }
    // Compares the whole saved station, so a change made by one of the refused calls above would
    // show, the tunnel words included.
    EXPECT_EQ(saved_json(*machine), before);

    // The ports are no BIOS call.
    bios().port_out32(0xCF8, 0x80001800);
    EXPECT_EQ(bios().port_in32(0xCFC), 0x70008086u);
}

TEST_F(station_test, faults_answer_bios_calls)
{
    // A fault entry from the station file, the width of the read it is met with, and the answer
    // expected.
    struct answer_case {
        const char* what;
        json fault;
        int width;
        std::uint8_t ah;
        bool carry;
        std::uint32_t value;  // when the read succeeds
    };
    // A status alone brings carry with it unless "carry" says false, and a fault that names
    // nothing sets carry with ah 0. A "value" makes the read succeed with that value, cut to the
    // width: 0x12345678 becomes 0x78 for a byte and 0x5678 for a word. It takes precedence over
    // the tunnel at 0x38.
    const answer_case cases[] = {
        {"status sets carry", {{"op", "read"}, {"status", "0x87"}}, 4, 0x87, true, 0},
        {"status without carry", {{"op", "read"}, {"status", "0x87"}, {"carry", false}}, 4, 0x87, false, 0},
        {"carry alone", {{"op", "read"}, {"carry", true}}, 4, 0, true, 0},
        {"nothing named: carry", {{"op", "read"}}, 4, 0, true, 0},
        {"a value instead", {{"op", "read"}, {"value", "0xFFFFFFFF"}}, 4, 0, false, 0xFFFFFFFF},
        {"a value at the tunnel", {{"op", "read"}, {"value", "0xABC"}, {"offset", "0x38"}}, 4, 0, false, 0xABC},
        {"a value cut to a byte", {{"op", "read"}, {"value", "0x12345678"}}, 1, 0, false, 0x78},
        {"a value cut to a word", {{"op", "read"}, {"value", "0x12345678"}}, 2, 0, false, 0x5678},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        json doc = {{"extenders", {extender(0, 5, 1, plain_card())}}};
        // json::array makes the one-element list explicit. A bare pair of braces around a single
        // JSON value can also be taken as a copy of that value.
        doc["faults"] = json::array({c.fault});
        ASSERT_TRUE(use(doc));
        const platform::bios_read r = bios().cfg_read(c.width, 0, devfn(5), 0x38);
        EXPECT_EQ(r.ah, c.ah);
        EXPECT_EQ(r.carry, c.carry);
        if (!r.ah && !r.carry) {
            EXPECT_EQ(r.value, c.value);
        }
    }
}

TEST_F(station_test, faults_match_their_fields_and_count_calls)
{
    struct access {
        int width, bus, dev, fn, where;
    };
    // Eight reads that each differ from the first in one field or repeat it: calls 1, 7 and 8 are
    // the same. A pattern below has one character per call in this order.
    const std::vector<access> calls = {
        {4, 0, 3, 0, 0x40}, {4, 0, 3, 0, 0x44}, {2, 0, 3, 0, 0x40}, {4, 0, 3, 1, 0x40},
        {4, 0, 4, 0, 0x40}, {4, 1, 3, 0, 0x40}, {4, 0, 3, 0, 0x40}, {4, 0, 3, 0, 0x40},
    };
    // The fault under test without its status, which is added when the station is built.
    struct match_case {
        const char* what;
        json fault;
        const char* faulted;  // per call of `calls`
    };
    // A field that the fault does not name matches whatever the call has, and nth and times count
    // matching calls alone. In "from the second match" the bus is not named, so calls 1, 3, 6, 7
    // and 8 match and the fault starts at call 3. Without "times" it goes on to the last call.
    const match_case cases[] = {
        {"every read", {{"op", "read"}}, "xxxxxxxx"},
        {"width", {{"op", "read"}, {"width", 2}}, "--x-----"},
        {"offset", {{"op", "read"}, {"offset", "0x44"}}, "-x------"},
        {"function", {{"op", "read"}, {"fn", 1}}, "---x----"},
        {"device", {{"op", "read"}, {"dev", 4}}, "----x---"},
        {"bus", {{"op", "read"}, {"bus", 1}}, "-----x--"},
        {"all fields",
         {{"op", "read"}, {"width", 4}, {"bus", 0}, {"dev", 3}, {"fn", 0}, {"offset", "0x40"}},
         "x-----xx"},
        {"from the second match", {{"op", "read"}, {"dev", 3}, {"fn", 0}, {"offset", 64}, {"nth", 2}}, "--x--xxx"},
        {"second match, once", {{"op", "read"}, {"offset", "0x40"}, {"nth", 2}, {"times", 1}}, "--x-----"},
        {"first three", {{"op", "read"}, {"times", 3}}, "xxx-----"},
        {"write faults leave reads alone", {{"op", "write"}}, "--------"},
        {"find faults leave reads alone", {{"op", "find"}}, "--------"},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            use({{"root",
                  {root_function(0, 3, 0, cfg(0x8086, 0x7000, 0, 0x80)), root_function(0, 3, 1, cfg(0x8086, 0x7001))}},
                 {"faults", {with(c.fault, {{"status", "0x81"}})}}}));
        std::string got;
        for (const access& a : calls) {
            const platform::bios_read r = bios().cfg_read(a.width, static_cast<std::uint8_t>(a.bus), devfn(a.dev, a.fn),
                                                          static_cast<std::uint8_t>(a.where));
            // Several of the reads go to absent functions. Those succeed with all ones, so status
            // 0x81 with carry can come only from the fault.
            got += r.ah == 0x81 && r.carry ? 'x' : '-';
        }
        EXPECT_EQ(got, c.faulted);
    }
}

TEST_F(station_test, faulted_write_stores_nothing)
{
    json doc = {{"extenders", {extender(0, 5, 1, plain_card())}},
                {"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000))}}};
    // The first fault hits writes to device 3. The second waits for the third dword written to the
    // tunnel and is spent after one use, so the sequence below can be broken at exactly its data
    // word.
    doc["faults"] = {{{"op", "write"}, {"dev", 3}, {"status", "0x87"}},
                     {{"op", "write"}, {"dev", 5}, {"offset", "0x38"}, {"carry", true}, {"nth", 3}, {"times", 1}}};
    ASSERT_TRUE(use(doc));
    const platform::bios_status w = bios().cfg_write(4, 0, devfn(3), 0x40, 0x12345678);
    EXPECT_EQ(w.ah, 0x87);
    EXPECT_TRUE(w.carry);
    // The faulted write has left the register at 0.
    EXPECT_EQ(read(4, 0, 3, 0, 0x40), 0u);

    // idle, select 0, data 3 (faulted), idle: the control register keeps its state.
    EXPECT_EQ(bios().cfg_write(4, 0, devfn(5), 0x38, idle_word).carry, false);
    EXPECT_EQ(bios().cfg_write(4, 0, devfn(5), 0x38, 0xA00).carry, false);
    const platform::bios_status data = bios().cfg_write(4, 0, devfn(5), 0x38, 0x303);
    // This fault sets carry alone, so a caller that checks just ah would miss it.
    EXPECT_EQ(data.ah, 0);
    EXPECT_TRUE(data.carry);
    EXPECT_EQ(bios().cfg_write(4, 0, devfn(5), 0x38, idle_word).carry, false);
    EXPECT_EQ(control(), 0x00);
    // The same register write goes through now that the fault is spent, which shows that the
    // control register was merely not reached before.
    reg_write(0, 3);
    EXPECT_EQ(control(), 0x01);
}

// Searches and allocations are counted by separate faults. The find fault counts calls of both
// kinds, so the second search overall fails although it is the first one by class.
TEST_F(station_test, find_and_alloc_faults)
{
    ASSERT_TRUE(use({{"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000, 0x060100))}},
                     {"faults",
                      {{{"op", "find"}, {"status", "0x86"}, {"nth", 2}, {"times", 1}},
                       {{"op", "alloc"}, {"tag", "korvel_unit"}, {"nth", 2}},
                       {{"op", "alloc"}, {"tag", "pci_bus"}, {"times", 1}}}}}));
    EXPECT_EQ(bios().find_device(0x8086, 0x7000, 0).ah, 0);
    const platform::bios_find f = bios().find_class(0x060100, 0);
    EXPECT_EQ(f.ah, platform::device_not_found);
    EXPECT_TRUE(f.carry);
    EXPECT_EQ(bios().find_class(0x060100, 0).ah, 0);

    std::string got;
    // The tags are counted apart. "korvel_unit" is refused from its second request on, as no
    // "times" is given, and "pci_bus" once, at its first. Tags without a fault are allowed. In the
    // order asked this gives "yy---yy".
    for (const char* tag :
         {"korvel_unit", "pci_dev", "korvel_unit", "pci_bus", "korvel_unit", "pci_bus", "name_buffer"})
        got += machine->fault_source()->alloc_allowed(tag) ? 'y' : '-';
    EXPECT_EQ(got, "yy---yy");
}

// --- Ports and BIOS area ----------------------------------------------------

TEST_F(station_test, configuration_mechanism_1)
{
    // Faults on every BIOS read and write are in place, so an access that succeeds here shows that
    // the ports do not pass through the BIOS calls.
    json doc = {{"extenders", {extender(0, 5, 1, plain_card())}},
                {"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000).set(0x40, 0x11223344, 4))}}};
    doc["faults"] = {{{"op", "read"}}, {{"op", "write"}}};  // ports are not faulted
    ASSERT_TRUE(use(doc));
    // Builds the address word: enable in bit 31, bus in 23:16, device and function in 15:8, offset
    // in 7:0. Device 3 at offset 0x40 gives 0x80001840.
    auto address = [](int bus, int dev, int fn, int where) {
        return 0x80000000u | static_cast<std::uint32_t>(bus << 16 | devfn(dev, fn) << 8 | where);
    };

    bios().port_out32(0xCF8, address(0, 3, 0, 0x40));
    EXPECT_EQ(bios().port_in32(0xCF8), address(0, 3, 0, 0x40));
    EXPECT_EQ(bios().port_in32(0xCFC), 0x11223344u);
    bios().port_out32(0xCF8, address(0, 3, 0, 0x43));  // bits 1:0 do not count
    EXPECT_EQ(bios().port_in32(0xCFC), 0x11223344u);
    // The address still ends in 0x43, and the write lands on the dword at 0x40, as the check after
    // the disabled access shows.
    bios().port_out32(0xCFC, 0xCAFEF00D);
    bios().port_out32(0xCF8, address(0, 3, 0, 0x00));
    EXPECT_EQ(bios().port_in32(0xCFC), 0x70008086u);
    bios().port_out32(0xCF8, address(0, 3, 1, 0x00));
    EXPECT_EQ(bios().port_in32(0xCFC), 0xFFFFFFFFu);

    // Without the enable bit nothing is read or written.
    bios().port_out32(0xCF8, address(0, 3, 0, 0x40) & 0x7FFFFFFF);
    EXPECT_EQ(bios().port_in32(0xCFC), 0xFFFFFFFFu);
    bios().port_out32(0xCFC, 0);
    // The enable bit is set again to look at the register: it must still hold the value written
    // earlier and not the 0 sent while access was disabled.
    bios().port_out32(0xCF8, address(0, 3, 0, 0x40));
    EXPECT_EQ(bios().port_in32(0xCFC), 0xCAFEF00Du);

    // The tunnel through the ports.
    bios().port_out32(0xCF8, address(0, 5, 0, 0x38));
    // The tunnel words through the data port: idle twice, select register 0, then data 3, which
    // switches the GO LED on. Reading needs a new select word but no new address, since the
    // address word keeps pointing at 0x38.
    for (std::uint32_t w : {idle_word, idle_word, 0xA00u, 0x303u})
        bios().port_out32(0xCFC, w);
    bios().port_out32(0xCFC, 0xA00);
    EXPECT_EQ(bios().port_in32(0xCFC), filler | 0x01);
    bios().port_out32(0xCFC, 0xA02);
    EXPECT_EQ(bios().port_in32(0xCFC), filler | 0x40);  // module address 1
}

TEST_F(station_test, bios32_directory_in_the_bios_area)
{
    // The "bios32" object as the file has it, or null for none, the address where the 16 bytes
    // must be, and the sum they must have.
    struct dir_case {
        const char* what;
        json bios32;
        std::uint32_t address;
        int checksum;  // sum of the 16 bytes, mod 256; -1: no directory
    };
    // A good directory sums to 0 modulo 256, and the bad one here to 1. The row of defaults gives
    // just an address: entry, revision, length and checksum are filled in, and the result still
    // has to be a good directory.
    const dir_case cases[] = {
        {"good",
         {{"address", "0xFD000"}, {"entry", "0xFD010"}, {"revision", 0}, {"length", 1}, {"checksum", "good"}},
         0xFD000,
         0},
        {"bad",
         {{"address", "0xE0010"}, {"entry", "0xF1234"}, {"revision", 1}, {"length", 2}, {"checksum", "bad"}},
         0xE0010,
         1},
        {"defaults", {{"address", "0xFFFF0"}}, 0xFFFF0, 0},
        // The directory is searched for in steps of 4 bytes.
        {"in the first dword after the area's start", {{"address", "0xE0004"}}, 0xE0004, 0},
        {"in the last dword of the area", {{"address", "0xFFFFC"}}, 0xFFFFC, 0},
        {"absent", nullptr, 0xFD000, -1},
    };
    for (const dir_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as an object, so that the case without a directory is an empty station and not a
        // JSON null.
        json doc = json::object();
        if (!c.bios32.is_null())
            doc["bios32"] = c.bios32;
        ASSERT_TRUE(use(doc));
        std::array<std::uint8_t, 16> h{};
        unsigned sum = 0;
        // Copies the directory for the field checks and adds up its bytes in the same pass.
        for (std::uint32_t i = 0; i < 16; ++i)
            sum += h[i] = machine->bios_area_byte(c.address + i);
        // The bytes on both sides are 0, so the directory is neither longer than 16 bytes nor
        // shifted.
        EXPECT_EQ(machine->bios_area_byte(c.address - 1), 0);
        EXPECT_EQ(machine->bios_area_byte(c.address + 16), 0);
        if (c.checksum < 0) {
            EXPECT_EQ(sum, 0u);
            continue;
        }
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "_32_");
        // The entry point is stored with the lowest byte first, in bytes 4 to 7 after the
        // signature.
        const std::uint32_t entry = static_cast<std::uint32_t>(h[4] | h[5] << 8 | h[6] << 16 | h[7] << 24);
        EXPECT_EQ(entry,
                  c.bios32.contains("entry") ? std::stoul(c.bios32["entry"].get<std::string>(), nullptr, 0) : 0u);
        // Revision is byte 8 and length is byte 9; where the case does not give them, 0 and 1 are
        // expected. Byte 10 is checked through the sum, and the rest must be 0.
        EXPECT_EQ(h[8], c.bios32.value("revision", 0));
        EXPECT_EQ(h[9], c.bios32.value("length", 1));
        EXPECT_EQ(static_cast<int>(sum % 256), c.checksum);
        for (std::size_t i = 11; i < 16; ++i)
            EXPECT_EQ(h[i], 0);
    }
}

// --- Virtual clock, plug events, keys ------------------------------------------

TEST_F(station_test, only_waits_advance_the_clock)
{
    // The key is due at 0, well before the loaded clock of 1000, so it can be read at once and the
    // clock has no reason to move.
    ASSERT_TRUE(use({{"clock_ms", 1000},
                     {"root", {root_function(0, 3, 0, cfg(0x8086, 0x7000))}},
                     {"keys", {{{"at_ms", 0}, {"key", "a"}}}}}));
    EXPECT_EQ(machine->clock_ms(), 1000u);
    // Accesses cost no virtual time, so a run takes the same virtual time however many registers
    // it reads.
    read(4, 0, 3, 0, 0);
    bios().present();
    EXPECT_TRUE(machine->key_hit());
    EXPECT_EQ(machine->key_read(), 'a');  // pressed before the loaded clock, not read yet
    EXPECT_EQ(machine->clock_ms(), 1000u);
    // A wait of 0 is valid and leaves the clock where it is.
    machine->wait_ms(0);
    EXPECT_EQ(machine->clock_ms(), 1000u);
    machine->wait_ms(250);
    machine->wait_ms(1);
    EXPECT_EQ(machine->clock_ms(), 1251u);
    EXPECT_EQ(saved_json(*machine)["clock_ms"], 1251);
}

TEST_F(station_test, plug_events_happen_when_the_clock_reaches_them)
{
    // The events stand in the file with the later one first. They still have to happen by time: in
    // at 1500, out at 2000.
    ASSERT_TRUE(use({{"clock_ms", 1000},
                     {"extenders",
                      {{{"dev", 5},
                        {"card", plain_card(false)},
                        {"plug", {{{"at_ms", 2000}, {"card", "out"}}, {{"at_ms", 1500}, {"card", "in"}}}}}}}}));
    // Stops one millisecond short of the event, and the next wait reaches it exactly. The pair
    // pins the rule that an event happens when the clock equals its time.
    machine->wait_ms(499);
    EXPECT_EQ(status(), 0x01);
    machine->wait_ms(1);
    EXPECT_EQ(status(), 0x04);  // at exactly 1500
    EXPECT_TRUE(answers(0, 5, 0));
    machine->wait_ms(499);
    EXPECT_EQ(status(), 0x04);
    machine->wait_ms(1);
    EXPECT_EQ(status(), 0x01);
    EXPECT_FALSE(answers(0, 5, 0));
    const json j = saved_json(*machine)["extenders"][0];
    EXPECT_EQ(j["card"]["present"], false);
    // Events that have happened stay in the saved list. The changed "present" together with the
    // saved clock keeps them from being applied again.
    EXPECT_EQ(j["plug"].size(), 2u);
}

TEST_F(station_test, plug_events_at_or_before_the_loaded_clock_are_history)
{
    // A clock to load, an event near it, and whether the card is there before and after a wait of
    // 1 ms. The card starts as present in all cases.
    struct history_case {
        const char* what;
        std::uint32_t clock;
        json plug;
        bool present_at_load, present_after_wait;
    };
    // Events up to and including the loaded clock are taken as having happened already, and
    // "present" is trusted to reflect them. An event at 2000 with clock 2000 is therefore not
    // applied, and one at 2001 is applied by the first millisecond of waiting.
    const history_case cases[] = {
        {"before the clock", 2000, {{{"at_ms", 1500}, {"card", "out"}}}, true, true},
        {"at the clock", 2000, {{{"at_ms", 2000}, {"card", "out"}}}, true, true},
        {"just after the clock", 2000, {{{"at_ms", 2001}, {"card", "out"}}}, true, false},
        {"at time 0 with clock 0", 0, {{{"at_ms", 0}, {"card", "out"}}}, true, true},
    };
    for (const history_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            use({{"clock_ms", c.clock}, {"extenders", {{{"dev", 5}, {"card", plain_card()}, {"plug", c.plug}}}}}));
        EXPECT_EQ(status() == 0x04, c.present_at_load);
        machine->wait_ms(1);
        EXPECT_EQ(status() == 0x04, c.present_after_wait);
        // The list is written back unchanged, past events included.
        EXPECT_EQ(saved_json(*machine)["extenders"][0]["plug"], c.plug);
    }
}

TEST_F(station_test, keys_come_in_time_order_and_extended_keys_give_0_first)
{
    // The keys are out of order in the file, and two share the time 2500. Those two come in the
    // order the file has them, q before Enter.
    ASSERT_TRUE(use(
        {{"keys",
          {{{"at_ms", 2500}, {"key", "q"}},
           {{"at_ms", 0}, {"key", "F1"}},
           {{"at_ms", 2500}, {"key", "Enter"}},
           {{"at_ms", 3000}, {"key", "Up"}}}},
         {"extenders", {{{"dev", 5}, {"card", plain_card(false)}, {"plug", {{{"at_ms", 2000}, {"card", "in"}}}}}}}}));
    EXPECT_TRUE(machine->key_hit());  // at exactly 0
    EXPECT_EQ(machine->key_read(), 0);
    // After the 0 of an extended key the second code is still pending, so key_hit stays true until
    // it has been read.
    EXPECT_TRUE(machine->key_hit());
    EXPECT_EQ(machine->key_read(), 0x3B);
    EXPECT_FALSE(machine->key_hit());
    // One millisecond before the next key. The card was plugged in at 2000 on the way, which the
    // status read confirms.
    machine->wait_ms(2499);
    EXPECT_FALSE(machine->key_hit());
    EXPECT_EQ(status(), 0x04);
    EXPECT_EQ(machine->key_read(), 'q');  // waits until 2500
    EXPECT_EQ(machine->clock_ms(), 2500u);
    EXPECT_TRUE(machine->key_hit());
    EXPECT_EQ(machine->key_read(), 13);
    EXPECT_FALSE(machine->key_hit());
    // No key is due at 2500 any more, so the read waits until Up is pressed at 3000 and returns
    // the leading 0.
    EXPECT_EQ(machine->key_read(), 0);
    EXPECT_EQ(machine->clock_ms(), 3000u);
    EXPECT_EQ(machine->key_read(), 0x48);
    EXPECT_FALSE(machine->key_hit());
}

// The wait inside key_read is a full wait: the plug event at 1000 happens on the way to the key at
// 2000, and no separate wait_ms is needed.
TEST_F(station_test, key_read_on_the_way_applies_plug_events)
{
    ASSERT_TRUE(use(
        {{"keys", {{{"at_ms", 2000}, {"key", "x"}}}},
         {"extenders", {{{"dev", 5}, {"card", plain_card(false)}, {"plug", {{{"at_ms", 1000}, {"card", "in"}}}}}}}}));
    EXPECT_EQ(machine->key_read(), 'x');
    EXPECT_EQ(status(), 0x04);
}

TEST_F(station_test, key_names)
{
    // A single character gives its own code, and Enter, Esc, Tab and Backspace give one control
    // code. The function, arrow and editing keys give a 0 first and then their own code.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"a", {'a'}},       {"Z", {'Z'}},        {" ", {' '}},        {"~", {'~'}},         {"Enter", {13}},
        {"Esc", {27}},      {"Tab", {9}},        {"Backspace", {8}},  {"F10", {0, 0x44}},   {"F11", {0, 0x85}},
        {"F12", {0, 0x86}}, {"Down", {0, 0x50}}, {"Left", {0, 0x4B}}, {"Right", {0, 0x4D}}, {"Home", {0, 0x47}},
        {"End", {0, 0x4F}}, {"PgUp", {0, 0x49}}, {"PgDn", {0, 0x51}}, {"Ins", {0, 0x52}},   {"Del", {0, 0x53}},
    };
    for (const auto& [key, codes] : cases) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(use({{"keys", {{{"at_ms", 0}, {"key", key}}}}}));
        std::vector<int> got;
        // Reads until nothing is pending, so a code too many is noticed as well as one too few.
        // The key is due at 0, so no read has to wait.
        while (machine->key_hit())
            got.push_back(machine->key_read());
        EXPECT_EQ(got, codes);
    }
}

// --- Station file ------------------------------------------------------------

TEST_F(station_test, numbers_are_json_numbers_or_c_strings)
{
    // All five stand for 31, with "037" read as octal in the way of C. The numbers for bus and fn
    // are given as strings as well.
    for (const json& dev : {json(31), json("31"), json("0x1F"), json("0x1f"), json("037")}) {
        SCOPED_TRACE(dev.dump());
        // The function is on bus 2 without a bridge leading there; a root entry may name its bus
        // itself.
        ASSERT_TRUE(use({{"root", {{{"bus", "0x2"}, {"dev", dev}, {"fn", "7"}, {"config", "86 80 00 70"}}}}}));
        EXPECT_EQ(read(4, 2, 31, 7, 0), 0x70008086u);
    }
}

TEST_F(station_test, config_text_forms)
{
    struct text_case {
        const char* what;
        const char* text;
        std::vector<std::pair<int, std::uint32_t>> dwords;
    };
    // The text is either a plain run of bytes or lines that begin with an offset, and bytes that
    // are not given are 0. An offset sets the position, and the bytes go on from there even across
    // a line end: "00: 86 80" followed by "02 03" fills offsets 0 to 3. "12 34" at 0x40 reads as
    // 0x3412, lowest byte first.
    const text_case cases[] = {
        {"plain bytes, missing ones 0", "86 80 00 70 07", {{0x00, 0x70008086}, {0x04, 0x07}, {0xFC, 0}}},
        {"any whitespace", "86\t80\n00    70\r\n07", {{0x00, 0x70008086}, {0x04, 0x07}}},
        {"lspci lines",
         "00: 86 80 00 70 07 00 80 02\n40: 12 34\nf0: 00 00 00 00 00 00 00 00 00 00 00 00 aa bb cc dd",
         {{0x00, 0x70008086}, {0x04, 0x02800007}, {0x08, 0}, {0x40, 0x3412}, {0xFC, 0xDDCCBBAA}}},
        {"offsets out of order", "40: 01 02 03 04\n00: 86 80", {{0x00, 0x8086}, {0x40, 0x04030201}}},
        {"a line goes on after its offset's row", "00: 86 80\n02 03", {{0x00, 0x03028086}}},
        {"upper-case hex", "00: 86 80 AB CD", {{0x00, 0xCDAB8086}}},
        {"empty", "", {{0x00, 0}}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only dev and config are given; the read at bus 0, function 0 relies on the defaults of
        // the other two.
        ASSERT_TRUE(use({{"root", {{{"dev", 3}, {"config", c.text}}}}}));
        for (const auto& [where, value] : c.dwords)
            EXPECT_EQ(read(4, 0, 3, 0, where), value) << "at 0x" << std::hex << where;
    }
}

TEST_F(station_test, bad_station_text_names_the_source_and_the_place)
{
    // Each message begins with the source and the path to the offending key, such as
    // root[0].behind[0].bus, and many rows stop after the part that matters. One text is built
    // with an explicit length of 13, which keeps the NUL after the 12 characters of the document.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"root": [)", "test.json: not a JSON document"},
        {R"([])", "test.json: top level: expected an object"},
        {R"({"rooot": []})", "test.json: top level: unknown key \"rooot\""},
        {R"({"clock_ms": -1})", "test.json: clock_ms: expected a number"},
        {R"({"clock_ms": 1.5})", "test.json: clock_ms: expected a number"},
        {R"({"clock_ms": "1x"})", "test.json: clock_ms: not a number: \"1x\""},
        {R"({"clock_ms": "-1"})", "test.json: clock_ms: not a number"},
        {R"({"clock_ms": 5000, "clock_limit_ms": 4000})", "test.json: clock_ms: past the clock limit"},
        {R"({"pci_bios": {"version": "2"}})", "test.json: pci_bios.version: expected a version"},
        {R"({"pci_bios": {"version": "2.1a"}})", "test.json: pci_bios.version: expected a version"},
        {R"({"pci_bios": {"present": 1}})", "test.json: pci_bios.present: expected true or false"},
        {R"({"pci_bios": {"last_bus": 256}})", "test.json: pci_bios.last_bus: number 256 out of range"},
        {R"({"bios32": {"address": "0xFD006"}})", "test.json: bios32.address: must be a 4-byte boundary"},
        {R"({"bios32": {"address": "0xDFFFC"}})", "test.json: bios32.address: must be a 4-byte boundary"},
        {R"({"bios32": {"address": "0x100000"}})", "test.json: bios32.address: must be a 4-byte boundary"},
        {R"({"bios32": {"address": "0xFD000", "checksum": "ok"}})", "test.json: bios32.checksum: expected"},
        {R"({"root": [{"bus": 0}]})", "test.json: root[0]: missing \"dev\""},
        {R"({"root": [{"dev": 32}]})", "test.json: root[0].dev: number 32 out of range (0 to 31)"},
        {R"({"root": [{"dev": 3, "fn": 8}]})", "test.json: root[0].fn: number 8 out of range"},
        {R"({"root": [{"dev": 3, "colour": 1}]})", "test.json: root[0]: unknown key \"colour\""},
        {R"({"root": [{"dev": 3, "config": "00: 86 8g"}]})", "test.json: root[0].config: bad hex byte \"8g\""},
        {R"({"root": [{"dev": 3, "config": "100: 00"}]})", "test.json: root[0].config: bad offset"},
        {R"({"root": [{"dev": 3, "config": "f0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}]})",
         "test.json: root[0].config: more than 256 bytes"},
        {R"({"root": [{"dev": 3, "bars": [4096, 3]}]})",
         "test.json: root[0].bars[1]: a size must be 0 or a power of two"},
        {R"({"root": [{"dev": 3, "readonly": ["0x43-0x40"]}]})", "test.json: root[0].readonly[0]: empty range"},
        {R"({"root": [{"dev": 3, "readonly": ["0x40-0x100"]}]})",
         "test.json: root[0].readonly[0]: number 256 out of range"},
        {R"({"root": [{"dev": 1, "behind": [{"bus": 1, "dev": 0}]}]})", "test.json: root[0].behind[0].bus:"},
        {R"({"root": [{"dev": 1, "behind": [{"dev": 0, "behind": [{"dev": "x"}]}]}]})",
         "test.json: root[0].behind[0].behind[0].dev: not a number"},
        {R"({"extenders": [{"dev": 32}]})", "test.json: extenders[0].dev: number 32 out of range"},
        {R"({"extenders": [{"bus": 0}]})", "test.json: extenders[0]: missing \"dev\""},
        {R"({"extenders": [{"dev": 5, "module_address": 4}]})", "test.json: extenders[0].module_address: number 4"},
        {R"({"extenders": [{"dev": 5, "control": "0x03"}]})", "test.json: extenders[0].control:"},
        {R"({"extenders": [{"dev": 5}, {"dev": 5}]})", "test.json: extenders[1]: two extenders at one slot"},
        {R"({"extenders": [{"dev": 5, "card": {"functions": [{"bus": 0}]}}]})",
         "test.json: extenders[0].card.functions[0].bus:"},
        {R"({"extenders": [{"dev": 5, "card": {"functions": [{"dev": 6}]}}]})",
         "test.json: extenders[0].card.functions[0].dev: a card's functions answer at the extender's slot"},
        {R"({"extenders": [{"dev": 5, "card": {"shorts": ["+24V"]}}]})",
         "test.json: extenders[0].card.shorts[0]: unknown rail \"+24V\""},
        {R"({"extenders": [{"dev": 5, "card": {"present": "yes"}}]})", "test.json: extenders[0].card.present:"},
        {R"({"extenders": [{"dev": 5, "plug": [{"at_ms": 1, "card": "maybe"}]}]})",
         "test.json: extenders[0].plug[0].card: expected \"in\" or \"out\""},
        {R"({"extenders": [{"dev": 5, "beeps": [{"on_ms": 1, "off_ms": 2, "freq": 16}]}]})",
         "test.json: extenders[0].beeps[0].freq:"},
        {R"({"keys": [{"at_ms": 1, "key": "F13"}]})", "test.json: keys[0].key: unknown key \"F13\""},
        {R"({"keys": [{"at_ms": 1}]})", "test.json: keys[0]: missing \"key\""},
        {R"({"faults": [{"op": "scan"}]})", "test.json: faults[0].op: expected"},
        {R"({"faults": [{"op": "write", "value": 1}]})", "test.json: faults[0].value: only a read fault"},
        {R"({"faults": [{"op": "read", "nth": 0}]})", "test.json: faults[0].nth: counts from 1"},
        {R"({"faults": [{"op": "read", "width": 3}]})", "test.json: faults[0].width: expected 1, 2 or 4"},
        {R"({"faults": [{"op": "read", "offset": 256}]})", "test.json: faults[0].offset: number 256 out of range"},
        {R"({"faults": [{"op": "alloc", "tag": "pci_device"}]})",
         "test.json: faults[0].tag: unknown allocation tag \"pci_device\" (name_buffer, pci_dev,"},
        // Hostile or careless text.
        {R"({"root": [{"bus": 0, "dev": 1}], "root": []})", "test.json: top level: duplicate key \"root\""},
        {R"({"root": [{"dev": 1, "fn": 0, "dev": 2}]})", "test.json: root[0]: duplicate key \"dev\""},
        {R"({"comment": {"a": 1, "b": {"c": 1, "c": 2}}})", "test.json: comment.b: duplicate key \"c\""},
        {R"({"root": [], "r\u006fot": []})", "test.json: top level: duplicate key \"root\""},
        {R"({"clock_ms": 1e400})", "test.json: clock_ms: number 1e400 out of range"},
        {R"({"comment": [0, {"x": -1e400}]})", "test.json: comment[1].x: number -1e400 out of range"},
        {R"({"clock_ms": 18446744073709551616})",
         "test.json: clock_ms: number 18446744073709551616 out of range (0 to 4294967295)"},
        {R"({"faults": [{"op": "read", "nth": "0x1FFFFFFFFFFFFFFFF"}]})",
         "test.json: faults[0].nth: number 0x1FFFFFFFFFFFFFFFF out of range (0 to 18446744073709551615)"},
        {R"({"ro\u0000ot": []})", "test.json: top level: unknown key \"ro\\x00ot\""},
        {std::string("{\"root\": []}\0", 13), "test.json: not a JSON document: line 1, column 13: a NUL byte after the document"},
        {"{\"comment\": \"\xff\"}", "test.json: not a JSON document: line 1, column 14: invalid UTF-8"},
        {R"({"comment": "\ud800"})", "test.json: not a JSON document: line 1, column 20: a high surrogate"},
        {R"({"root": [{"dev": 5}], "extenders": [{"dev": 5, "card": {}}]})",
         "test.json: root[0]: function 00:05.0 is at the slot of extenders[0] and would hide its card"},
        {R"({"extenders": [{"bus": 1, "dev": 5}], "root": [{"bus": 0, "dev": 5}, {"bus": 1, "dev": 5, "fn": 3}]})",
         "test.json: root[1]: function 01:05.3 is at the slot of extenders[0]"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = sim::station::parse(text, "test.json", ".");
        EXPECT_FALSE(parsed);
        // Tests that the error starts with the message, so the rest of a longer error is left
        // open.
        EXPECT_EQ(parsed.error.rfind(message, 0), 0u) << parsed.error;
    }
}

// The checker's own rules, where a station's text is hostile: UTF-8 as RFC
// 3629 has it (no surrogates, no overlong forms, nothing above U+10FFFF),
// escapes that pair their surrogates, and no key twice however many keys an
// object has.
TEST_F(station_test, json_checker_accepts_and_refuses)
{
    // An object of `n` keys "k0".."k<n-1>", then `extra` keys.
    const auto keys = [](int n, const std::string& extra) {
        // A comma follows each generated key, so extra has to hold at least one more key to make a
        // valid object. keys(2, ...) with "k0" again gives {"k0": 0,"k1": 1,"k0": 0}.
        std::string out = "{";
        for (int i = 0; i < n; ++i)
            out += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
        return out + extra + "}";
    };
    // A document for the checker alone. It does not have to be a station: most rows are a single
    // string.
    struct doc_case {
        const char* what;
        std::string text;
        bool accepted;
    };
    const doc_case cases[] = {
        {"U+0080, the first of two bytes", "\"\xC2\x80\"", true},
        {"an overlong form of two bytes", "\"\xC1\xBF\"", false},
        {"U+0800, the first of three bytes", "\"\xE0\xA0\x80\"", true},
        {"an overlong form of three bytes", "\"\xE0\x80\x80\"", false},
        {"the last overlong form of three bytes", "\"\xE0\x9F\xBF\"", false},
        {"U+D7FF, before the surrogates", "\"\xED\x9F\xBF\"", true},
        {"the surrogate U+D800 encoded", "\"\xED\xA0\x80\"", false},
        {"the surrogate U+DFFF encoded", "\"\xED\xBF\xBF\"", false},
        {"U+E000, after the surrogates", "\"\xEE\x80\x80\"", true},
        {"U+10000, the first of four bytes", "\"\xF0\x90\x80\x80\"", true},
        {"an overlong form of four bytes", "\"\xF0\x8F\xBF\xBF\"", false},
        {"U+10FFFF, the last code point", "\"\xF4\x8F\xBF\xBF\"", true},
        {"U+110000, above the last", "\"\xF4\x90\x80\x80\"", false},
        {"a lead byte above F4", "\"\xF5\x80\x80\x80\"", false},
        {"a sequence cut short", "\"\xE2\x82\"", false},
        {"a bad continuation byte", "\"\xE2\x28\xA1\"", false},
        {"an escaped surrogate pair", R"("\uD800\uDC00")", true},
        {"the last escaped pair", R"("\uDBFF\uDFFF")", true},
        {"a lone low surrogate", R"("\uDC00")", false},
        {"a lone high surrogate", R"("\uD800")", false},
        {"a high surrogate before a letter", R"("\uD800\u0041")", false},
        {"forty keys, each once", keys(40, "\"k40\": 0"), true},
        {"a key again as the 17th", keys(16, "\"k0\": 0"), false},
        {"a key again as the 18th", keys(17, "\"k16\": 0"), false},
        {"a key again as the 41st", keys(40, "\"k3\": 0"), false},
        {"a key again, escaped, after many", keys(30, "\"k\\u0031\": 0"), false},
        {"the same key in two objects", "[" + keys(20, "\"a\": 0") + "," + keys(20, "\"a\": 0") + "]", true},
    };
    for (const doc_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the checker directly and not through the station parser, so a refusal can come
        // only from the JSON rules.
        const auto checked = sim::jtext::check(c.text);
        EXPECT_EQ(static_cast<bool>(checked), c.accepted) << checked.error;
    }
}

// Nesting is refused where it stops being a station, before anything
// recurses into it.
TEST_F(station_test, nesting_deeper_than_a_station_needs_is_refused)
{
    // Functions behind `levels` bridges.
    const auto behind = [](int levels) {
        // behind(1) gives {"root": [{"dev": 1, "behind": [{"dev": 2}]}]}. Each level opens an
        // object and an array, so the text nests twice as fast as the bridges do.
        std::string text = R"({"root": [)";
        for (int i = 0; i < levels; ++i)
            text += R"({"dev": 1, "behind": [)";
        text += R"({"dev": 2})";
        for (int i = 0; i < levels; ++i)
            text += "]}";
        return text + "]}";
    };
    // A comment of nested empty arrays. The object around it is one level more, so comment(999)
    // reaches the limit of 1000 exactly.
    const auto comment = [](int levels) {
        return R"({"comment": )" + std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']') + "}";
    };
    // The deepest forms still accepted, one for each of the two limits.
    for (const std::string& text : {behind(255), comment(999)}) {
        const auto parsed = sim::station::parse(text, "test.json", ".");
        EXPECT_TRUE(parsed) << parsed.error;
    }
    // Two limits are at work. 256 bridges nest a little over 500 levels of JSON, so the station's
    // own limit refuses them. With 7,000 the general limit of 1000 levels comes first. The column
    // 1012 is the 12 characters of {"comment": and its blank plus the thousandth bracket.
    const std::pair<std::string, std::string> refused[] = {
        {behind(256), "functions nest behind at most 255 bridges"},
        {behind(7000), "test.json: not a JSON document: line 1, column "},
        {comment(1000), "test.json: not a JSON document: line 1, column 1012: nested deeper than 1000 levels"},
        {comment(50000), "nested deeper than 1000 levels"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(message);
        const auto parsed = sim::station::parse(text, "test.json", ".");
        EXPECT_FALSE(parsed);
        // The message may stand anywhere in the error, as the place in front of it varies. The
        // error is cut for display because these texts are long.
        EXPECT_NE(parsed.error.find(message), std::string::npos) << parsed.error.substr(0, 300);
    }
}

// --- Station file on disk ----------------------------------------------------

class station_file_test : public station_test {
protected:
    // A directory for this test's files. Several tests compare its names with a full list to show
    // that saving leaves nothing else behind.
    temp_dir tmp;
    const fs::path& dir = tmp.path;  // for hand-written files

    std::string file(const std::string& name) const { return (dir / name).string(); }
    // Replaces the whole file, byte for byte. The temporary stream closes at the end of the
    // statement, so the file can be loaded or compared right after.
    static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Reads the file as raw bytes, so that comparisons with saved text also cover white space and
    // line ends. A file that cannot be opened gives an empty string.
    static std::string get(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A load error is reported with its message, but the test goes on, so callers check the
    // pointer with ASSERT_TRUE. Unlike parse, load ties the station to its file, which finish
    // later writes to.
    static std::unique_ptr<sim::station> load(const std::string& path)
    {
        auto loaded = sim::station::load(path);
        EXPECT_TRUE(loaded) << loaded.error;
        return std::move(loaded.value);
    }
};

// Every key of the station file but "lspci", each with something in it.
json full_station()
{
    // Several values matter to the tests that use this station. The clock starts at 100, so the
    // plug event at 50 is already past, and those at 300 and 500 are still to come. Control 0x10
    // leaves the card in slot 5 unpowered. The second extender gives just three keys, so the
    // others are filled in on loading.
    return {
        {"comment", {"a station", "for the round trip"}},
        {"clock_ms", 100},
        {"clock_limit_ms", 1000000},
        {"pci_bios",
         {{"present", true},
          {"version", "2.10"},
          {"mechanisms", "0x01"},
          {"last_bus", 3},
          {"ah", 0},
          {"edx", "0x20494350"},
          {"refuse_calls", false}}},
        {"bios32", {{"address", "0xFD000"}, {"entry", "0xFD010"}, {"revision", 0}, {"length", 1}, {"checksum", "bad"}}},
        {"root",
         {root_function(0, 0, 0, cfg(0x8086, 0x1237, 0x060000)),
          root_function(
              0, 1, 0, bridge(0, 1, 1),
              with(behind_function(2, 0, cfg(0x10B7, 0x9055, 0x020000).set(0x10, 0xDC01, 4).set(0x14, 0xFF000000, 4)),
                   {{"bars", {0x80, 0x80}}, {"readonly", {"0x40-0x43", "0x48"}}}))}},
        {"extenders",
         {{{"bus", 0},
           {"dev", 5},
           {"module_address", 1},
           {"control", "0x10"},
           {"module", "0x00"},
           {"card", card_of({with(card_function(0, cfg(0x1234, 0x5678, 0, 0x80).set(0x10, 0xFEB00000, 4)),
                                  {{"bars", {0x1000}}}),
                             card_function(1, cfg(0x1234, 0x5679))},
                            true, {"+5V"})},
           {"plug",
            {{{"at_ms", 50}, {"card", "out"}}, {{"at_ms", 300}, {"card", "out"}}, {{"at_ms", 500}, {"card", "in"}}}},
           {"beeps", {{{"on_ms", 0}, {"off_ms", 30}, {"freq", 8}}}}},
          {{"bus", 2}, {"dev", 0}, {"module_address", 3}}}},
        {"keys", {{{"at_ms", 0}, {"key", "F1"}}, {{"at_ms", 2500}, {"key", "q"}}}},
        {"faults",
         {{{"op", "read"}, {"offset", "0x40"}, {"nth", 3}, {"times", 1}, {"status", "0x87"}},
          {{"op", "alloc"}, {"tag", "korvel_unit"}}}},
    };
}

TEST_F(station_file_test, save_and_load_give_the_same_station)
{
    const std::string first = file("station.json");
    put(first, full_station().dump(2));
    std::unique_ptr<sim::station> s = load(first);
    ASSERT_TRUE(s);
    const json loaded = saved_json(*s);
    // These keys must come through loading unchanged. The whole first file is not compared, since
    // saving writes out defaults that the file leaves open.
    EXPECT_EQ(loaded.at("comment"), full_station()["comment"]);
    EXPECT_EQ(loaded["faults"], full_station()["faults"]);

    const std::string second = file("second.json");
    const platform::result<> saved = s->save(second);
    ASSERT_TRUE(saved) << saved.error;
    std::unique_ptr<sim::station> again = load(second);
    ASSERT_TRUE(again);
    // Loading what was saved gives the same state, so nothing is lost on the way through the file.
    EXPECT_EQ(saved_json(*again), loaded);
    const platform::result<> saved_again = again->save(file("third.json"));
    ASSERT_TRUE(saved_again) << saved_again.error;
    // A second save gives the same bytes, not merely an equal document, so a station file that is
    // saved again without changes does not vary.
    EXPECT_EQ(get(file("third.json")), get(second));
    EXPECT_EQ(json::parse(get(second)), loaded);
}

TEST_F(station_file_test, save_writes_the_state_as_it_reads_now)
{
    const std::string path = file("station.json");
    put(path, full_station().dump());
    // Kept in machine and not in a local variable, because the access helpers of the fixture work
    // on machine.
    machine = load(path);
    ASSERT_TRUE(machine);
    write(4, 0, 0, 0, 0x40, 0x5A5A5A5A);
    // The BAR at 0x14 has size 0x80, so all ones are stored as 0xFFFFFF80. The dword at 0x40 after
    // it is read-only and has to stay 0.
    write(4, 1, 2, 0, 0x14, 0xFFFFFFFF);
    write(4, 1, 2, 0, 0x40, 0xFFFFFFFF);
    write(4, 1, 2, 0, 0x44, 0x01020304);
    reg_write(0, 0xC3);  // GO LED, slot power: the card is reset
    // Comes after the reset on purpose: the reset would have cleared it. With size 0x1000 the
    // register reads 0xFFFFF000, which is the "00 f0 ff ff" looked for below.
    write(4, 0, 5, 0, 0x10, 0xFFFFFFFF);
    // The beep starts at clock 100 with frequency 11 and is still sounding when the station is
    // saved.
    reg_write(2, 0x3B);            // beeper on
    EXPECT_EQ(machine->key_read(), 0);  // first code of F1
    machine->wait_ms(350);              // card out at 300, in at 500: not yet back
    const platform::result<> written = machine->save(path);
    ASSERT_TRUE(written) << written.error;

    const json saved = json::parse(get(path));
    // The file holds the same document that the station gives in memory.
    EXPECT_EQ(saved, saved_json(*machine));
    EXPECT_EQ(saved["clock_ms"], 450);
    const std::string host = saved["root"][0]["config"].get<std::string>();
    EXPECT_NE(host.find("40: 5a 5a 5a 5a 00"), std::string::npos) << host;
    const std::string nic = saved["root"][1]["behind"][0]["config"].get<std::string>();
    // Both BARs in one row, lowest byte first: 0x10 is untouched, and 0x14 holds the masked value.
    EXPECT_NE(nic.find("10: 01 dc 00 00 80 ff ff ff"), std::string::npos) << nic;
    EXPECT_NE(nic.find("40: 00 00 00 00 04 03 02 01"), std::string::npos) << nic;
    const json& ext = saved["extenders"][0];
    // The start value 0x10 had power enable on; the write 0xC3 added the GO LED (0x01) and slot
    // power (0x40).
    EXPECT_EQ(ext["control"], "0x51");
    EXPECT_EQ(ext["module"], "0x3B");
    EXPECT_EQ(ext["card"]["present"], false);
    const std::string slot = ext["card"]["functions"][0]["config"].get<std::string>();
    EXPECT_NE(slot.find("10: 00 f0 ff ff"), std::string::npos) << slot;
    // Functions of a card are saved without an address, since they answer at the extender's slot.
    EXPECT_FALSE(ext["card"]["functions"][0].contains("dev"));
    EXPECT_FALSE(ext["card"]["functions"][0].contains("bus"));
    // One of the two codes of F1 has been read. The count is saved with the key, so that a later
    // run continues with the second code.
    EXPECT_EQ(saved.at("keys").at(0).value("read", 0), 1);

    // A later run goes on from there.
    machine = load(path);
    ASSERT_TRUE(machine);
    // The second code of F1, read by a station loaded afresh from the file.
    EXPECT_EQ(machine->key_read(), 0x3B);
    // Brings the clock from 450 to 500, the time of the event that puts the card back.
    machine->wait_ms(50);
    EXPECT_EQ(status(), 0x08 | 0x20);                // back in, powered, +5V shorted
    EXPECT_EQ(read(4, 0, 5, 0, 0x10), 0x00000000u);  // reset again on the way in
    reg_write(2, 0x2B);
    // The beep began in the first run and ends in this one. Its start and frequency have come
    // through the file, and index 0 is the beep the station had from the outset.
    EXPECT_EQ(saved_json(*machine)["extenders"][0]["beeps"][1],
              json::parse(R"({"on_ms": 100, "off_ms": 500, "freq": 11})"));
    // finish writes to the file the station was loaded from; no path is given.
    const platform::result<> finished = machine->finish();
    EXPECT_TRUE(finished) << finished.error;
    EXPECT_EQ(json::parse(get(path)), saved_json(*machine));
}

// In a child: writes of more than a few bytes to any file fail (EFBIG).
void limit_file_size()
{
    // Soft and hard limit are both 512 bytes, far less than the saved station needs. The signal
    // sent on exceeding the limit would end the process by default; with it ignored, the write
    // returns the error to the program instead. The limit holds for the rest of the process, so
    // this belongs in a child.
    const rlimit small{512, 512};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
}

TEST_F(station_file_test, save_that_cannot_write_the_new_file_fails_and_keeps_the_old)
{
    const std::string path = file("station.json");
    const std::string text = full_station().dump(2);
    put(path, text);
    machine = load(path);
    ASSERT_TRUE(machine);
    // Moves the clock, so the state to be saved differs from the file and an old file left in
    // place can be told from a rewritten one.
    machine->wait_ms(10);
    // The message names the station and what went wrong.
    const auto save_both_ways = [&] {
        // Comes before both saves; the two must fail for the same reason.
        limit_file_size();
        const platform::result<> saved = machine->save(path);
        platform::result<> finished;
        // finish is tried only when save has failed, and any is true if one of the two succeeded.
        const bool any = saved || (finished = machine->finish());
        // The parent sees nothing of the child but its exit status and stderr, so both messages
        // are printed there, one on each line, to be matched by the pattern.
        std::fprintf(stderr, "%s\n%s\n", saved.error.c_str(), finished.error.c_str());
        // Ends the child without running exit handlers. Status 3 stands for the expected outcome,
        // both saves having failed.
        std::_Exit(any ? 0 : 3);
    };
    // The statement runs in a child process, so the file size limit does not touch the test
    // itself. The station loaded above is there in the child as well.
    EXPECT_EXIT(save_both_ways(),
        ::testing::ExitedWithCode(3),
        "station.json: cannot write the station back: File too large\n"
        "[^\n]*station.json: cannot write the station back: ");
    // Neither the old contents have changed nor has a partly written file been left beside them.
    EXPECT_EQ(get(path), text);
    EXPECT_EQ(tmp.names(), std::vector<std::string>{"station.json"});

    // A different failure, in the test's own process and without a size limit: the target
    // directory does not exist.
    const platform::result<> saved = machine->save(file("no/such/dir/station.json"));
    EXPECT_FALSE(saved);
    EXPECT_NE(saved.error.find("No such file or directory"), std::string::npos) << saved.error;
}

// The write-back replaces what the station file holds, not what its owner
// set up around it.
TEST_F(station_file_test, write_back_keeps_the_mode_and_a_link_to_the_station)
{
    // The station is the file kept.json, and the program is given the link station.json that
    // points to it.
    const std::string target = file("kept.json");
    const std::string link = file("station.json");
    put(target, full_station().dump(2));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // The link holds a bare name, which is resolved from the directory the link is in.
    fs::create_symlink("kept.json", link);
    machine = load(link);
    ASSERT_TRUE(machine);
    machine->wait_ms(10);
    const platform::result<> finished = machine->finish();
    ASSERT_TRUE(finished) << finished.error;
    // The link must still be a link. A write-back that replaced the name it was given would have
    // put a regular file in its place and left kept.json at clock 100.
    EXPECT_TRUE(fs::is_symlink(link));
    // The start clock of 100 plus the 10 ms waited, read through the target's own name.
    EXPECT_EQ(json::parse(get(target))["clock_ms"], 110);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(tmp.names(), (std::vector<std::string>{"kept.json", "station.json"}));
}

// A station its owner made read-only stays as it is: the program ends with
// the platform's failure status and says why, before it makes any access.
TEST_F(station_file_test, read_only_station_is_refused_at_the_start)
{
    // The check needs a process that file permissions apply to, and root is not such a process.
    // Where no unprivileged child can be had, the test is skipped.
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const std::string path = file("station.json");
    const std::string text = full_station().dump(2);
    put(path, text);
    unprivileged::give_to_nobody(dir);
    unprivileged::give_to_nobody(path);
    // Readable by everyone and writable by nobody, the owner included.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string err = file("stderr.txt");
    // The child's standard error goes to a file, which the test reads after the child has ended. A
    // failure to open that file returns 1 before the platform is started.
    const int status = unprivileged::run_as_nobody([&] {
        if (!std::freopen(err.c_str(), "w", stderr))
            return 1;
        // Unbuffered, so the message is in the file however the process ends.
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        ::setenv(platform::station_variable, path.c_str(), 1);
        ::unsetenv(platform::trace_variable);
        platform::start();
        platform::wait_ms(5);
        // Reached only if the station was accepted. Status 0 then differs from the failure status
        // expected below.
        std::exit(0);
    });
    EXPECT_EQ(status, platform::platform_failure_status);
    EXPECT_NE(get(err).find(path + ": cannot write the station back: Permission denied; the station is not used"),
              std::string::npos)
        << get(err);
    EXPECT_EQ(get(path), text);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Besides the station there is just the file with the child's messages, so the refused start
    // has left no temporary file.
    EXPECT_EQ(tmp.names(), (std::vector<std::string>{"station.json", "stderr.txt"}));
}

// "comment" and each fault are kept as the text they were given, and written
// back byte for byte, whatever a JSON reader would make of them.
TEST_F(station_file_test, comment_and_faults_are_written_back_as_given)
{
    // Valid but unusual spellings: an escaped letter in "read", a blank before a colon and a
    // capital X. Written out from parsed values they would look different, so finding this exact
    // text proves that it was kept.
    const std::string fault = R"({"op" : "re\u0061d", "nth":1, "status": "0X87"})";
    // Values that a round trip through parsed JSON would change: an integer one below the smallest
    // 64-bit one, a longer one, an exponent, escapes that need not be escapes, keys with odd
    // spacing, and text with line ends and tabs of its own.
    const std::string comments[] = {
        "-9223372036854775809",
        "123123123123123123123123123123",
        "1E2",
        R"("\u00e9\/")",
        "{\"b\":1,   \"a\" : [1.50, -0.0e-0, true, null]}",
        "[\n\t\"indented with a tab\"\n]",
    };
    const std::string path = file("station.json");
    for (const std::string& comment : comments) {
        SCOPED_TRACE(comment);
        put(path, "{\"comment\": " + comment + ", \"faults\": [" + fault + "]}");
        std::unique_ptr<sim::station> s = load(path);
        ASSERT_TRUE(s);
        // Saves over the file that was loaded, so what is read next is the written text and not
        // the input.
        const platform::result<> written = s->save(path);
        ASSERT_TRUE(written) << written.error;
        const std::string saved = get(path);
        // The comma and the line end after the comment are part of the search, so that text added
        // behind a number, for example, would not pass as a match.
        EXPECT_NE(saved.find("\"comment\": " + comment + ",\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find(fault), std::string::npos) << saved;
    }
}

// A comment of many keys loads in one pass over it (it used to take a time
// that grew with the square of the keys).
TEST_F(station_file_test, a_comment_of_many_keys_loads)
{
    // Builds {"0":0,"1":1,...} with 100,000 different keys. Each has to be checked against the
    // others for duplicates, which is where the time would go.
    std::string comment = "{";
    for (int i = 0; i < 100'000; ++i)
        comment += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    comment += "}";
    const auto s = sim::station::parse("{\"comment\": " + comment + "}", "test.json", ".");
    ASSERT_TRUE(s) << s.error;
    // The comment is found in the output as one unbroken piece, in its original spelling and
    // order.
    EXPECT_NE(s.value->text().find(comment), std::string::npos);
}

// A station made by parse has no file to go back to. finish reports success and creates nothing,
// not even in the test's empty directory.
TEST_F(station_file_test, parsed_station_finishes_without_writing)
{
    ASSERT_TRUE(use(json::object()));
    const platform::result<> finished = machine->finish();
    EXPECT_TRUE(finished) << finished.error;
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(station_file_test, load_errors_name_the_file)
{
    // What is put at the station's path before loading: nothing, a file with the given text, a
    // directory or a FIFO.
    enum class make { none, text, directory, fifo };
    struct load_case {
        const char* what;
        make kind;
        const char* text;
        const char* message;
    };
    // The first three fail on opening and the others on their contents. An empty file is not taken
    // as an empty station: it needs at least a JSON object.
    const load_case cases[] = {
        {"missing", make::none, "", "cannot open station file: No such file or directory"},
        {"a directory", make::directory, "", "cannot open station file: Is a directory"},
        {"a FIFO, refused without waiting for a writer", make::fifo, "", "cannot open station file: not a regular file"},
        {"empty", make::text, "", "not a JSON document: line 1, column 1: unexpected end of the text; expected a value"},
        {"not valid", make::text, R"({"extenders": [{"dev": "five"}]})", "extenders[0].dev: not a number: \"five\""},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("station.json");
        // Clears the path for the next case, whatever kind of file the last one made there.
        fs::remove_all(path);
        if (c.kind == make::text)
            put(path, c.text);
        else if (c.kind == make::directory)
            fs::create_directory(path);
        else if (c.kind == make::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        const auto loaded = sim::station::load(path);
        EXPECT_FALSE(loaded);
        // An error from load begins with the path of the file, where parse puts the source name it
        // was given.
        EXPECT_EQ(loaded.error, path + ": " + c.message);
    }
}

// A program on a hostile station ends with a message and the platform's
// status, before any access.
TEST_F(station_file_test, program_on_a_hostile_station_ends_with_a_message)
{
    // The message is a regular expression that is searched for in the child's standard error.
    struct hostile_case {
        const char* what;
        std::string text;  // empty: a FIFO in the station's place
        const char* message;
    };
    // The brackets in the first message are escaped because it is used as a pattern. The nested
    // texts are left unclosed, since the parser gives up at the depth limit before it could reach
    // their end.
    const hostile_case cases[] = {
        {"a number beyond a double", R"({"comment": [1e400]})", "comment\\[0\\]: number 1e400 out of range"},
        {"functions nested 7,000 deep",
         R"({"root": [)" + [] {
             // A lambda called on the spot builds the 7,000 opening levels inside the table.
             std::string t;
             for (int i = 0; i < 7000; ++i)
                 t += R"({"dev": 1, "behind": [)";
             return t;
         }(),
         "nested deeper than 1000 levels"},
        {"a comment nested 50,000 deep", R"({"comment": )" + std::string(50000, '['), "nested deeper than 1000 levels"},
        {"a FIFO", "", "cannot open station file: not a regular file"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("station.json");
        fs::remove(path);
        // The empty text marks the FIFO case; the other cases write their text to the same path.
        if (c.text.empty()) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            put(path, c.text);
        }
        // A small program on the station: set the variable, start the platform, make one access,
        // exit with 0. Status 0 would mean that the station was accepted. The environment is
        // changed in the child alone, because the lambda is run by EXPECT_EXIT.
        const auto run = [&] {
            ::setenv(platform::station_variable, path.c_str(), 1);
            ::unsetenv(platform::trace_variable);
            platform::start();
            platform::present();  // the station is loaded at the first access
            std::exit(0);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(platform::platform_failure_status), c.message);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Running out of memory while loading is a load failure like any other.
TEST_F(station_file_test, out_of_memory_while_loading_ends_with_a_message)
{
    // The comment is one string of 64 MiB, four times the extra room the child gets below, so
    // loading has to run out of memory.
    const std::string path = file("station.json");
    put(path, R"({"comment": ")" + std::string(64 << 20, 'x') + R"("})");
    const auto load_in_little_room = [&] {
        // Room for what the process has now and a little more.
        long pages = 0;
        // The first number in statm is the size of the process's address space in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // The present size in bytes plus 16 MiB becomes the limit on the address space. It is
        // worked out in the child just before loading, so the test does not depend on how big the
        // process already is.
        const rlimit room{static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (16 << 20)), RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &room);
        ::setenv(platform::station_variable, path.c_str(), 1);
        ::unsetenv(platform::trace_variable);
        platform::start();
        platform::present();
        std::exit(0);
    };
    // The process must end through the platform's own failure path, with a message that names the
    // station, and not by an uncaught exception.
    EXPECT_EXIT(load_in_little_room(),
        ::testing::ExitedWithCode(platform::platform_failure_status), "station.json: out of memory while loading");
}
#endif

// The program ends at the clock limit; the platform's exit handler writes the
// station back, so these run the station as a program does, in a child.
TEST_F(station_file_test, reaching_the_clock_limit_ends_the_program_and_saves)
{
    // run is a plain function pointer, so the cases can use lambdas without a capture. The
    // constant day below can be used in them because it is constexpr.
    struct limit_case {
        const char* what;
        std::uint32_t limit;  // 0: the default
        void (*run)();
        bool blocked;  // the station file cannot be replaced
        int status;
    };
    // 24 hours in milliseconds, the limit that holds when the file gives none.
    constexpr std::uint32_t day = 86'400'000;
    // The stations start at clock 100. A wait of 900 ends exactly at 1000 and is allowed, and a
    // wait that would go past ends the program with 124. For the default limit, day - 100 is the
    // last wait that fits and day - 99 is one too many. If the write-back fails as well, the
    // platform's failure status takes the place of 124.
    const limit_case cases[] = {
        {"a wait past the limit", 1000, [] { platform::wait_ms(5000); }, false, 124},
        {"a key read with no key left", 1000, [] { platform::key_read(); }, false, 124},
        {"a wait to exactly the limit", 1000, [] { platform::wait_ms(900); }, false, 0},
        {"past the default limit", 0, [] { platform::wait_ms(day - 99); }, false, 124},
        {"exactly the default limit", 0, [] { platform::wait_ms(day - 100); }, false, 0},
        {"write-back fails", 1000, [] { platform::wait_ms(5000); }, true, platform::platform_failure_status},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("station.json");
        // The plug event at 900 is before the smallest limit, so every run that is saved must show
        // the card as present.
        json doc = {
            {"clock_ms", 100},
            {"extenders", {{{"dev", 5}, {"card", plain_card(false)}, {"plug", {{{"at_ms", 900}, {"card", "in"}}}}}}}};
        // The key is left out for 0, so that the default limit is what is tested.
        if (c.limit)
            doc["clock_limit_ms"] = c.limit;
        const std::string text = doc.dump();
        put(path, text);
        const std::string message = "virtual clock limit of " + std::to_string(c.limit ? c.limit : day) + " ms reached";
        // The child runs the whole life of a program: environment, start, the case's action and
        // exit, with the write-back on the way out. The size limit is set before the start in the
        // blocked case. An empty pattern matches whatever is printed, so the runs that end with 0
        // are judged by status alone.
        EXPECT_EXIT(
            {
                ::setenv(platform::station_variable, path.c_str(), 1);
                ::unsetenv(platform::trace_variable);
                if (c.blocked)
                    limit_file_size();
                platform::start();
                c.run();
                std::exit(0);
            },
            ::testing::ExitedWithCode(c.status), c.status == 0 ? "" : message);
        // The write-back could not be made, so the old text must be complete, and there is no new
        // state to look at.
        if (c.blocked) {
            EXPECT_EQ(get(path), text);
            continue;
        }
        const json saved = json::parse(get(path));
        // The clock stops at the limit and does not take the full wait: 100 + 5000 is saved as
        // 1000. The two exact waits end on the same value.
        EXPECT_EQ(saved["clock_ms"], c.limit ? c.limit : day);
        // Events up to the limit have happened before the state is saved, also where the program
        // was ended in the middle of its wait.
        EXPECT_EQ(saved["extenders"][0]["card"]["present"], true);
    }
}

}  // namespace
