// Import of functions from lspci dumps: real machines' dumps in
// tests/data/lspci and small hand-written ones for the unusual forms.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_bios.h"
#include "station.h"
#include "station_fixture.h"
#include "station_parts.h"
#include "temp_dir.h"

namespace {

using builders::saved_json;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Passed to parse as the base directory, so that the real-machine tests can name a dump by its
// bare file name. The macro has to expand to a string literal or something else a std::string can
// be built from.
const std::string dumps = TVK48R_LSPCI_DIR;

// Packs the device into bits 7:3 and the function into bits 2:0, as a configuration call takes
// them: devfn(0x1E) is 0xF0 and devfn(3, 2) is 0x1A. There is no range check, so a function above
// 7 would run into the device bits.
constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }

// Reads one dword through the simulated PCI BIOS and expects the call itself to succeed. An absent
// function is no failure here: the call reports ah 0 and the value is 0xFFFFFFFF, which the tests
// use to show that nothing answers. The expectations do not stop the test, so a value comes back
// even after a failed call.
std::uint32_t read32(sim::station& s, int bus, int dev, int fn, int where)
{
    const platform::bios_read r =
        bios_on(s).cfg_read(4, static_cast<std::uint8_t>(bus), devfn(dev, fn), static_cast<std::uint8_t>(where));
    EXPECT_EQ(r.ah, 0);
    EXPECT_FALSE(r.carry);
    return r.value;
}

// Every function in `list` and behind it.
std::size_t count(const json& list)
{
    // Counts depth first: an entry adds 1 plus whatever its own "behind" list holds. A bridge with
    // one bridge behind it that has one leaf gives 3.
    std::size_t n = 0;
    for (const json& f : list)
        n += 1 + (f.contains("behind") ? count(f["behind"]) : 0);
    return n;
}

// The entry of `list` at dev/fn (and bus, when given), or null.
const json* entry(const json& list, int dev, int fn, int bus = -1)
{
    // Entries under "behind" have no "bus" key, so value("bus", -1) gives -1 for them and a search
    // with a bus finds only entries that name one. The pointer returned points into the list,
    // which must outlive it.
    for (const json& f : list)
        if (f.at("dev") == dev && f.at("fn") == fn && (bus < 0 || f.value("bus", -1) == bus))
            return &f;
    return nullptr;
}

// Functions that answer anywhere.
int answering(sim::station& s)
{
    // Tries the 256 device and function numbers of all 256 buses, 65,536 reads at offset 0.
    // Comparing the result with count shows that the imported functions are reachable and that
    // nothing answers at a second address.
    int n = 0;
    for (int bus = 0; bus < 256; ++bus)
        for (int d = 0; d < 256; ++d)
            n += bios_on(s).cfg_read(4, static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(d), 0).value !=
                 0xFFFFFFFFu;
    return n;
}

// One expected dword at a byte offset that is a multiple of 4. The value is little-endian: a dump
// row that starts "86 80 41 2c" is expected as 0x2C418086.
struct read_check {
    int bus, dev, fn, where;
    std::uint32_t value;
};

// Gives the tests two ways to a station: parse takes a station document and the directory its dump
// is looked up in, and import wraps a hand-written dump in the smallest such document. Both hand
// over a pointer that the caller has to test before using it.
class lspci_test : public ::testing::Test {
protected:
    uninstall_after_test cleanup;
    temp_dir tmp;
    const fs::path& dir = tmp.path;  // for hand-written files

    // Writes in binary mode, so CR LF rows reach the importer as they stand. The stream is a
    // temporary that closes at the end of the statement, so the file is complete before the name
    // is returned. Only the bare name comes back, for use as the value of "lspci" next to dir.
    std::string dump_file(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return name;
    }

    // Goes through the document's text, as a station file would, rather than handing over the JSON
    // value. A parse error is reported with its message but does not end the test, hence the
    // ASSERT_TRUE on the pointer in the callers.
    static std::unique_ptr<sim::station> parse(const json& doc, const std::string& base_dir)
    {
        auto parsed = sim::station::parse(doc.dump(), "test.json", base_dir);
        EXPECT_TRUE(parsed) << parsed.error;
        return std::move(parsed.value);
    }
    // Uses the same dump.txt for each call and truncates it, so a later import in one test sees
    // nothing of the earlier text.
    std::unique_ptr<sim::station> import(const std::string& text)
    {
        return parse({{"lspci", dump_file("dump.txt", text)}}, dir.string());
    }
};

// --- Real machines -------------------------------------------------------------

TEST_F(lspci_test, real_dumps)
{
    // Names one function by the way to it through the saved tree. The first pair of path is looked
    // up among the root entries on root_bus, and the later ones in the "behind" list of the entry
    // before.
    struct nested {
        int root_bus;
        std::vector<std::pair<int, int>> path;  // dev/fn from a root entry down through `behind`
        const char* ids;                        // the start of its config text
    };
    // What one dump must give: functions counts the whole tree and at_root just its top level. For
    // the first dump 53 and 45 mean that 8 functions were placed behind bridges.
    struct dump_case {
        const char* file;
        std::size_t functions;
        std::size_t at_root;
        int last_bus;
        std::vector<nested> placed;
        std::vector<read_check> reads;
    };
    const dump_case cases[] = {
        {"pciutils-tree-asus-p6t6.txt",
         53,
         45,
         0xFF,
         {{0, {{0x03, 0}, {0, 0}, {0, 0}, {0, 0}}, "00: 00 10 72 00"},  // three bridges deep
          {0, {{0x03, 0}, {0, 0}, {2, 0}}, "00: de 10 b1 05"},
          {0, {{0x07, 0}, {0, 1}}, "00: de 10 e3 0b"},
          {0, {{0x1C, 2}, {0, 0}}, "00: ec 10 68 81"},
          {0xFF, {{0x00, 0}}, "00: 86 80 41 2c"},  // a root bus no bridge reaches
          {0xFF, {{0x06, 3}}, "00: 86 80 33 2c"}},
         {{0x00, 0x00, 0, 0x00, 0x34058086},
          {0x00, 0x00, 0, 0xE0, 0xC8030001},
          {0x00, 0x00, 0, 0xFC, 0x00000000},  // offset 0x100 on is not taken
          {0x04, 0x00, 0, 0x00, 0x00721000},
          {0x06, 0x00, 1, 0x00, 0x0BE310DE},
          {0xFF, 0x00, 0, 0x00, 0x2C418086},
          {0xFF, 0x03, 2, 0x00, 0xFFFFFFFF}}},
        {"pciutils-tree-fujitsu-p8010.txt",
         22,
         16,
         0x1D,
         {{0, {{0x1E, 0}, {3, 0}, {0, 0}}, "00: b7 10 01 60"},  // card behind CardBus behind PCI bridge
          {0, {{0x1E, 0}, {3, 2}}, "00: 17 12 20 71"},
          {0, {{0x1E, 0}, {3, 4}}, "00: 17 12 f7 00"},
          {0, {{0x1C, 0}, {0, 0}}, "00: ab 11 63 43"},
          {0, {{0x1C, 4}, {0, 0}}, "00: 86 80 29 42"}},
         {{0x1D, 0x00, 0, 0x00, 0x600110B7},
          {0x1C, 0x03, 0, 0x00, 0x71361217},
          {0x1C, 0x03, 0, 0x18, 0xB0201D1C},
          {0x1C, 0x03, 1, 0x00, 0xFFFFFFFF},  // function-number gaps
          {0x1C, 0x03, 2, 0x00, 0x71201217},
          {0x1C, 0x03, 3, 0x00, 0xFFFFFFFF},
          {0x1C, 0x03, 4, 0x00, 0x00F71217},
          {0x00, 0x02, 1, 0x00, 0x2A038086}}},
        {"lkml-2006-dell-optiplex-gx1-440bx.txt",
         8,
         7,
         0x01,
         {{0, {{0x01, 0}, {0, 0}}, "00: 02 10 42 47"}},
         {{0x00, 0x00, 0, 0x00, 0x71908086},
          {0x00, 0x07, 1, 0x20, 0x0000FFA1},
          {0x00, 0x07, 3, 0x40, 0x00000801},
          {0x00, 0x11, 0, 0x00, 0x905510B7},
          {0x00, 0x11, 0, 0xDC, 0x76010001},
          {0x01, 0x00, 0, 0x10, 0xFD000000},
          {0x01, 0x00, 0, 0x50, 0x00100002}}},
    };
    // Each dump is checked from two sides: the saved tree shows where the functions were put, and
    // configuration reads show that they answer at the bus numbers of the dump.
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<sim::station> s = parse({{"lspci", c.file}}, dumps);
        ASSERT_TRUE(s);
        // Held in a variable for the rest of the round, because the pointers that entry returns
        // point into it.
        const json root = saved_json(*s)["root"];
        EXPECT_EQ(count(root), c.functions);
        EXPECT_EQ(root.size(), c.at_root);
        // The saved tree and a scan of the whole configuration space must agree. A function placed
        // behind a bridge that does not forward its bus would be counted in the tree but not here.
        EXPECT_EQ(answering(*s), static_cast<int>(c.functions));
        EXPECT_EQ(bios_on(*s).present().cl, c.last_bus);
        for (const json& f : root) {
            ASSERT_TRUE(f.contains("bus"));
            const std::string config = f["config"].get<std::string>();
            // The config text is 16 rows joined by 15 line ends, with none after the last row.
            EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 15);
            // The last row is 51 characters long: "f0: " is 4, and 16 bytes of two digits with 15
            // blanks between them are 47. This pins both the full 256 bytes and the end of the
            // text.
            EXPECT_EQ(config.rfind("f0: ", config.size() - 1), config.size() - 51);
        }
        for (const nested& n : c.placed) {
            const json* f = entry(root, n.path[0].first, n.path[0].second, n.root_bus);
            // Goes one level down for each further pair. A step that finds nothing makes f null
            // and ends the loop, so a wrong placement fails the assertion below rather than being
            // dereferenced.
            for (std::size_t i = 1; f && i < n.path.size(); ++i)
                f = f->contains("behind") ? entry((*f)["behind"], n.path[i].first, n.path[i].second) : nullptr;
            ASSERT_TRUE(f) << n.ids;
            // rfind with position 0 tests whether the text starts with ids, without searching the
            // rest.
            EXPECT_EQ((*f)["config"].get<std::string>().rfind(n.ids, 0), 0u) << (*f)["config"];
        }
        for (const read_check& r : c.reads)
            EXPECT_EQ(read32(*s, r.bus, r.dev, r.fn, r.where), r.value)
                << std::hex << r.bus << ":" << r.dev << "." << r.fn << " at " << r.where;
    }
}

// Placement at import is not the end of it: whether an imported function answers depends on the
// bus numbers its bridges hold at the time of the access. The test clears and restores them at two
// bridges, one behind the other.
TEST_F(lspci_test, imported_bridges_route_by_their_current_registers)
{
    std::unique_ptr<sim::station> s = parse({{"lspci", "pciutils-tree-fujitsu-p8010.txt"}}, dumps);
    ASSERT_TRUE(s);
    // Shows that the card behind both bridges answers to begin with; the all-ones reads below
    // would prove nothing otherwise.
    ASSERT_EQ(read32(*s, 0x1D, 0, 0, 0), 0x600110B7u);
    // Secondary bus of the CardBus bridge to 0: its card is gone.
    ASSERT_EQ(bios_on(*s).cfg_write(1, 0x1C, devfn(3, 0), 0x19, 0).ah, 0);
    EXPECT_EQ(read32(*s, 0x1D, 0, 0, 0), 0xFFFFFFFFu);
    // A neighbour of the CardBus bridge on bus 1c still answers, since it depends on the PCI
    // bridge above and not on the register just cleared.
    EXPECT_EQ(read32(*s, 0x1C, 3, 2, 0), 0x71201217u);
    // The PCI bridge above it unconfigured: the whole of bus 1c goes.
    ASSERT_EQ(bios_on(*s).cfg_write(4, 0, devfn(0x1E), 0x18, 0).ah, 0);
    EXPECT_EQ(read32(*s, 0x1C, 3, 0, 0), 0xFFFFFFFFu);
    // The dword holds primary 0, secondary 0x1C and subordinate 0x20 in its bytes from the lowest
    // up. This bridge has to be restored first: the next write is addressed to bus 1c and would
    // reach nothing while the bridge does not forward that bus.
    ASSERT_EQ(bios_on(*s).cfg_write(4, 0, devfn(0x1E), 0x18, 0x00201C00).ah, 0);
    ASSERT_EQ(bios_on(*s).cfg_write(1, 0x1C, devfn(3, 0), 0x19, 0x1D).ah, 0);
    EXPECT_EQ(read32(*s, 0x1D, 0, 0, 0), 0x600110B7u);
    // Identity bytes of imported functions are fixed.
    ASSERT_EQ(bios_on(*s).cfg_write(4, 0x1D, devfn(0), 0, 0).ah, 0);
    EXPECT_EQ(read32(*s, 0x1D, 0, 0, 0), 0x600110B7u);
}

// --- Placement -------------------------------------------------------------------

TEST_F(lspci_test, functions_go_behind_the_bridge_that_routes_to_their_bus)
{
    // The bus numbers of a bridge are bytes 8 to 10 of its "10:" row: primary, secondary,
    // subordinate. The nested bridge has 02 03 03, and the one above it 00 02 03, which covers
    // both buses. The order of the devices is deliberately not top down, so placement cannot rely
    // on a bridge having been read before what is behind it.
    const std::string text =
        "03:00.0 leaf, listed before the bridges above it\n"
        "00: 33 33 01 00 00 00 00 00 00 00 00 02 00 00 00 00\n"
        "\n"
        "02:00.0 nested bridge\n"
        "00: 22 22 01 00 00 00 00 00 00 00 04 06 00 00 01 00\n"
        "10: 00 00 00 00 00 00 00 00 02 03 03 00 00 00 00 00\n"
        "\n"
        "00:01.0 bridge to buses 2-3\n"
        "00: 11 11 01 00 00 00 00 00 00 00 04 06 00 00 01 00\n"
        "10: 00 00 00 00 00 00 00 00 00 02 03 00 00 00 00 00\n"
        "\n"
        "09:00.0 on a bus that no bridge reaches\n"
        "00: 99 99 01 00\n"
        "\n"
        "07:00.0 behind the station's own bridge\n"
        "00: 77 77 01 00\n"
        "\n"
        "05:00.0 on a bus that a bridge names as secondary but does not forward\n"
        "00: 55 55 01 00\n"
        "\n"
        "08:00.0 on a bus that only an unreachable bridge names\n"
        "00: 88 88 01 00\n"
        "\n"
        "00:02.0 bridge with secondary 5, subordinate 4: forwards nothing\n"
        "00: 44 44 01 00 00 00 00 00 00 00 04 06 00 00 01 00\n"
        "10: 00 00 00 00 00 00 00 00 00 05 04 00 00 00 00 00\n";
    // The station's own bridge to bus 7, and behind it a bridge to bus 8 that
    // bus 7's bridge does not forward.
    const json own_bridge = builders::root_function(0, 0x1F, 0, builders::bridge(0, 7, 7),
                                                    builders::behind_function(1, 0, builders::bridge(7, 8, 8)));
    // The document has both "root" and "lspci", so the import has to fit its functions in among
    // entries that are already there.
    std::unique_ptr<sim::station> s =
        parse({{"root", {own_bridge}}, {"lspci", dump_file("placement.txt", text)}}, dir.string());
    ASSERT_TRUE(s);
    const json root = saved_json(*s)["root"];
    // Eight functions come from the dump and two from the document. Four of the ten sit behind a
    // bridge: 02:00.0, 03:00.0, 07:00.0 and the station's own nested bridge. That leaves six at
    // the root.
    EXPECT_EQ(count(root), 10u);
    EXPECT_EQ(root.size(), 6u);

    const json* bridge = entry(root, 1, 0, 0);
    ASSERT_TRUE(bridge);
    ASSERT_EQ(bridge->at("behind").size(), 1u);
    const json& nested = bridge->at("behind")[0];
    EXPECT_EQ(nested["dev"], 0);
    // A nested entry has no bus of its own; the secondary bus number of the bridge above supplies
    // it.
    EXPECT_FALSE(nested.contains("bus"));
    ASSERT_EQ(nested.at("behind").size(), 1u);
    EXPECT_EQ(nested["behind"][0]["config"].get<std::string>().rfind("00: 33 33", 0), 0u);
    // Functions that no bridge leads to stay at the root with their bus number written out, so
    // they still answer. Bus 5 is one of them because its bridge has secondary 5 above subordinate
    // 4, an empty range.
    EXPECT_TRUE(entry(root, 0, 0, 9));
    EXPECT_TRUE(entry(root, 0, 0, 5));
    EXPECT_TRUE(entry(root, 0, 0, 8));
    EXPECT_TRUE(entry(root, 2, 0, 0));
    const json* own = entry(root, 0x1F, 0, 0);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->contains("behind"));
    // The imported function is added after the entry the station already had, so index 0 is still
    // the station's own nested bridge.
    ASSERT_EQ((*own)["behind"].size(), 2u);
    EXPECT_EQ((*own)["behind"][1]["config"].get<std::string>().rfind("00: 77 77", 0), 0u);
    // That nested bridge names bus 8, but the bridge above it forwards bus 7 alone. Putting
    // 08:00.0 behind it would have hidden the function, so it is found at the root instead.
    EXPECT_FALSE((*own)["behind"][0].contains("behind"));

    const read_check reads[] = {
        {3, 0, 0, 0, 0x00013333}, {2, 0, 0, 0, 0x00012222}, {9, 0, 0, 0, 0x00019999}, {7, 0, 0, 0, 0x00017777},
        {5, 0, 0, 0, 0x00015555}, {0, 2, 0, 0, 0x00014444}, {8, 0, 0, 0, 0x00018888},
    };
    for (const read_check& r : reads)
        EXPECT_EQ(read32(*s, r.bus, r.dev, r.fn, r.where), r.value) << "bus " << r.bus;
    // The root function on bus 9 counts towards the highest bus although no bridge names that bus.
    EXPECT_EQ(bios_on(*s).present().cl, 9);

    // Clears the bus numbers of 00:01.0. Both buses vanish, bus 3 too, because it was reached
    // through the nested bridge on bus 2. This shows that the two functions really hang behind
    // this bridge and are not answering from the root.
    ASSERT_EQ(bios_on(*s).cfg_write(4, 0, devfn(1), 0x18, 0).ah, 0);
    EXPECT_EQ(read32(*s, 2, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(read32(*s, 3, 0, 0, 0), 0xFFFFFFFFu);
}

// --- Dump format ---------------------------------------------------------------

TEST_F(lspci_test, dump_forms)
{
    // A small dump, the number of functions it must yield, and the dwords they must read
    // afterwards. Text that is to be ignored is checked by the absence of its bytes.
    struct format_case {
        const char* what;
        const char* text;
        std::size_t functions;
        std::vector<read_check> reads;
    };
    // The unusual rows pair a skipped line with a read that would show it. In the row on other
    // domains, "10: ff ff ff ff" belongs to a device of domain 0001, and offset 0x10 of 00:02.0
    // must still read 0. In the row on order, offset 0x40 comes before 0x00 and both land at their
    // own place.
    const format_case cases[] = {
        {"CR LF line ends",
         "00:01.0 Host bridge\r\n00: 86 80 34 12 07 00\r\n10: 01 02 03 04\r\n\r\n00:02.0 X\r\n00: 86 80 35 12\r\n",
         2,
         {{0, 1, 0, 0x00, 0x12348086},
          {0, 1, 0, 0x04, 0x00000007},
          {0, 1, 0, 0x10, 0x04030201},
          {0, 2, 0, 0, 0x12358086}}},
        {"domain prefix", "0000:00:02.0 Host bridge\n00: 11 11 22 22\n", 1, {{0, 2, 0, 0, 0x22221111}}},
        {"other domains skipped with their hex lines",
         "0000:00:02.0 A\n00: 11 11 22 22\n"
         "0001:00:03.0 B\n00: 33 33 44 44\n10: ff ff ff ff\n"
         "0000:00:04.0 C\n00: 55 55 66 66\n"
         "0002:00:02.0 D\n00: 77 77 88 88\n",
         2,
         {{0, 2, 0, 0x00, 0x22221111}, {0, 2, 0, 0x10, 0}, {0, 3, 0, 0, 0xFFFFFFFF}, {0, 4, 0, 0, 0x66665555}}},
        {"hex lines before any device line ignored",
         "00: 99 99 99 99\n10: 88\n00:05.0 X\n10: 01\n",
         1,
         {{0, 5, 0, 0x00, 0}, {0, 5, 0, 0x10, 1}}},
        {"missing bytes are 0",
         "00:06.0 X\n00: 86 80\n",
         1,
         {{0, 6, 0, 0x00, 0x00008086}, {0, 6, 0, 0x40, 0}, {0, 6, 0, 0xFC, 0}}},
        {"an empty line ends the device",
         "00:07.0 X\n00: 86 80 01 00\n\n10: ff ff ff ff\n40: ee\n",
         1,
         {{0, 7, 0, 0x00, 0x00018086}, {0, 7, 0, 0x10, 0}, {0, 7, 0, 0x40, 0}}},
        {"device line without a description", "00:08.0\n00: 86 80 02 00\n", 1, {{0, 8, 0, 0, 0x00028086}}},
        {"other lines among the hex lines skipped",
         "Subject: Re: PCI bridge missing\n"
         "00:09.0 X\n\tSubsystem: Foo\n00: 86 80 03 00\nwrapped text 10: aa\n10: 01 00 00 00\n",
         1,
         {{0, 9, 0, 0x00, 0x00038086}, {0, 9, 0, 0x10, 1}}},
        {"bytes past 256 dropped",
         "00:0a.0 X\n00: 86 80 04 00\nf0: 00 00 00 00 00 00 00 00 00 00 00 00 aa bb cc dd\n100: 11 22 33 44\n",
         1,
         {{0, 10, 0, 0x00, 0x00048086}, {0, 10, 0, 0xFC, 0xDDCCBBAA}}},
        {"hex lines out of order",
         "00:0b.0 X\n40: 01 02 03 04\n00: 86 80 05 00\n",
         1,
         {{0, 11, 0, 0x00, 0x00058086}, {0, 11, 0, 0x40, 0x04030201}}},
        {"upper-case digits", "00:0C.0 X\n00: 86 80 AB CD\n", 1, {{0, 12, 0, 0, 0xCDAB8086}}},
        {"blanks after the bytes, and more than one between them", "00:0d.0 X\n00: 86  80\t01 00 \t\n", 1,
         {{0, 13, 0, 0, 0x00018086}}},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new station is built for each row, so no function is carried over from the row before.
        std::unique_ptr<sim::station> s = import(c.text);
        ASSERT_TRUE(s);
        EXPECT_EQ(count(saved_json(*s)["root"]), c.functions);
        EXPECT_EQ(answering(*s), static_cast<int>(c.functions));
        for (const read_check& r : c.reads)
            EXPECT_EQ(read32(*s, r.bus, r.dev, r.fn, r.where), r.value) << "dev " << r.dev << " at " << r.where;
    }
}

// --- Station file ---------------------------------------------------------------

TEST_F(lspci_test, imported_functions_are_written_back_into_root)
{
    // This dump has a single function behind a bridge, 01:00.0, which makes the nested write-back
    // easy to follow.
    std::unique_ptr<sim::station> s = parse({{"lspci", "lkml-2006-dell-optiplex-gx1-440bx.txt"}}, dumps);
    ASSERT_TRUE(s);
    // Changes a register before saving, so that the saved text can be told from a copy of the
    // dump. The station has no BAR sizes for an imported function, so the dword keeps all 32 bits.
    ASSERT_EQ(bios_on(*s).cfg_write(4, 1, devfn(0), 0x10, 0xFFFFFFFF).ah, 0);
    const json saved = saved_json(*s);
    // The functions are now spelled out under "root", and the reference to the dump is gone from
    // the saved document.
    EXPECT_FALSE(saved.contains("lspci"));
    EXPECT_EQ(count(saved["root"]), 8u);
    const json* agp = entry(saved["root"], 1, 0, 0);
    ASSERT_TRUE(agp);
    EXPECT_NE(agp->at("behind")[0]["config"].get<std::string>().find("10: ff ff ff ff"), std::string::npos);

    // The written state stands without the dump.
    const auto again = sim::station::parse(saved.dump(), "saved.json", "/nonexistent");
    ASSERT_TRUE(again) << again.error;
    // Parsing the saved text and saving again gives the same document, so nothing of the imported
    // state depends on the first import.
    EXPECT_EQ(saved_json(*again.value), saved);
    EXPECT_EQ(read32(*again.value, 1, 0, 0, 0x10), 0xFFFFFFFFu);
}

// Loads from disk rather than through parse, because load takes the directory from the station
// file's own path. The dump sits in a subdirectory of it under another name.
TEST_F(lspci_test, dump_path_is_relative_to_the_station_file)
{
    fs::create_directories(dir / "host");
    fs::copy_file(dumps + "/pciutils-tree-fujitsu-p8010.txt", dir / "host" / "fujitsu.txt");
    const fs::path station = dir / "station.json";
    // The temporary stream closes at the end of the statement, so the file is complete before load
    // reads it.
    std::ofstream(station) << json{{"lspci", "host/fujitsu.txt"}}.dump();
    auto loaded = sim::station::load(station.string());
    ASSERT_TRUE(loaded) << loaded.error;
    std::unique_ptr<sim::station> s = std::move(loaded.value);
    EXPECT_EQ(count(saved_json(*s)["root"]), 22u);

    // An absolute path is taken as it is.
    s = parse({{"lspci", dumps + "/pciutils-tree-fujitsu-p8010.txt"}}, "/nonexistent");
    ASSERT_TRUE(s);
    EXPECT_EQ(count(saved_json(*s)["root"]), 22u);
}

TEST_F(lspci_test, unusable_dump_is_an_error_naming_it)
{
    // What stands at the dump's path in a case: nothing, a file with the case's text, a directory
    // or a FIFO.
    enum class make { none, text, directory, fifo };
    // One unusable dump and the part of the error that follows the file name. The comparison below
    // is with the complete error text.
    struct dump_case {
        const char* what;
        make kind;
        std::string text;
        std::string message;
    };
    const dump_case cases[] = {
        {"missing", make::none, "", "cannot open lspci dump: No such file or directory"},
        {"a directory", make::directory, "", "cannot open lspci dump: Is a directory"},
        {"a FIFO, refused without waiting for a writer", make::fifo, "", "cannot open lspci dump: not a regular file"},
        {"other domains only", make::text, "0001:00:00.0 X\n00: 86 80 00 00\n",
         "no functions of domain 0000 in this lspci dump"},
        {"device above 1f", make::text, "00:20.0 X\n00: 86 80 00 00\n", "device number above 1f: \"00:20.0 X\""},
        {"a line longer than any dump has", make::text, "00:00.0 X\n" + std::string(5000, 'x') + "\n",
         "line 2 is longer than 4096 characters: not an lspci dump"},
        {"no line end at all", make::text, std::string(100000, '0'),
         "line 1 is longer than 4096 characters: not an lspci dump"},
        // A hex line is read whole or the dump is refused: the bytes after a
        // bad token would otherwise read as 0.
        {"a bad token in a hex line", make::text, "00:00.0 X\n00: 86 80 00 00\n10: 01 0g 00 00\n",
         "line 3: bad hex byte \"0g\""},
        {"a token of three digits", make::text, "00:00.0 X\n00: 86 80 123 00\n", "line 2: bad hex byte \"123\""},
        {"a token of one digit", make::text, "0000:00:00.0 X\n00: 86 80 0 00\n", "line 2: bad hex byte \"0\""},
        {"text after the bytes", make::text, "00:00.0 X\n\n00:01.0 Y\n00: 86 80 01 00  ....\n",
         "line 4: bad hex byte \"....\""},
    };
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dump = dir / "dump.txt";
        // The cases put different kinds of file at one path, so whatever the last one left is
        // removed first.
        fs::remove_all(dump);
        if (c.kind == make::text)
            dump_file("dump.txt", c.text);
        else if (c.kind == make::directory)
            fs::create_directory(dump);
        else if (c.kind == make::fifo) {
            ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);
        }
        // Calls the station's parse directly, since the fixture's own helper would report the
        // expected error as a failure.
        const auto parsed = sim::station::parse(R"({"lspci": "dump.txt"})", "test.json", dir.string());
        EXPECT_FALSE(parsed);
        // The message names the station source first, then the full path of the dump, then the
        // reason.
        EXPECT_EQ(parsed.error, "test.json: " + dump.string() + ": " + c.message);
    }
}

// The tunnel and the card of an extender answer at its slot, here 00:05. An imported function at
// that address would stand in front of the card, so the import is refused and the message names
// both the function and the extender's index.
TEST_F(lspci_test, imported_function_at_an_extender_slot_is_refused)
{
    dump_file("dump.txt", "00:05.0 X\n00: 86 80 00 00\n");
    const auto parsed =
        sim::station::parse(R"({"lspci": "dump.txt", "extenders": [{"dev": 5}]})", "test.json", dir.string());
    EXPECT_FALSE(parsed);
    EXPECT_EQ(parsed.error, "test.json: " + (dir / "dump.txt").string() +
                         ": function 00:05.0 is at the slot of extenders[0] and would hide its card");
}

}  // namespace
