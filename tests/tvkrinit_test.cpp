// tvkrinit run as a process: discovery, the snapshot files of each card
// (and of the devices behind a bridge card), power and structure files; and
// the test cycle tvkrinit, tvkrpon, tvkrccfg across separate runs.
#include "banner.h"
#include "station_builders.h"

namespace {

using namespace builders;

const std::string banner = std::string("TVK48R Utility for DOS, Version 1.11.00\n") + maker_line + "\n";
const std::string structure_ok = "Storing Ext Structure Successful!\n";
const std::string bridge_line = "The Device on TVKK48R is PCI-to-PCI Bridge!\n";

std::string found(int module_address, int bus, int dev)
{
    char line[96];
    std::snprintf(line, sizeof line, "\nTVK48R[%.2X] Found at Bus[0x%.2X] Dev[0x%.2X] \n", module_address, bus, dev);
    return line;
}

std::string stored(int bus, int dev, int fn)
{
    char line[96];
    std::snprintf(line, sizeof line, "Storing PCI Configuration B[%.2X] D[%.2X] F[%.1X] Register Successful!\n", bus,
                  dev, fn);
    return line;
}

// What the program printed from its banner on; discovery's lines come before.
std::string after_discovery(const std::string& out)
{
    const auto at = out.find(banner);
    return at == std::string::npos ? "(no banner) " + out : out.substr(at);
}

// Card functions: a two-function network card and a bridge card.
const cfg nic0 = cfg(0x8086, 0x1079, 0x020000, 0x80).set(0x04, 0x02300007, 4).set(0x10, 0xFEB00000, 4)
                     .set(0x2C, 0x10188086, 4).set(0x3C, 0x0000010B, 4).set(0x40, 0x11223344, 4);
const cfg nic1 = cfg(0x8086, 0x1079, 0x020000, 0x80).set(0x04, 0x00000006, 4).set(0x10, 0xFEA00000, 4)
                     .set(0x3C, 0x0000020A, 4);
cfg bridge_card_cfg(int bus, int secondary, std::uint32_t class_code = 0x060400)
{
    return cfg(0x1011, 0x0024, class_code, 0x01).buses(bus, secondary, secondary).set(0x04, 0x02900007, 4)
        .set(0x1C, 0x0000E0E0, 4).set(0x20, 0xFEF0FC00, 4);
}
const cfg dev_a = cfg(0x10EC, 0x8139, 0x020000, 0x80).set(0x04, 0x00000007, 4).set(0x10, 0x0000E001, 4);
const cfg dev_b = cfg(0x1102, 0x0002, 0x040100, 0x00).set(0x04, 0x00000005, 4).set(0x10, 0x0000E481, 4);

// A root bridge 00:1e.0 to bus 2, where the extender of the example sits.
json to_bus_2() { return root_function(0, 30, 0, bridge(0, 2, 2)); }

class tvkrinit : public ::testing::Test {
protected:
    runner::scratch box;

    void use(std::vector<json> root, std::vector<json> extenders, std::vector<json> faults = {})
    {
        box.set_station({{"root", std::move(root)}, {"extenders", std::move(extenders)}, {"faults", std::move(faults)}});
    }
    unsigned long control(int index) const { return runner::number(box.station()["extenders"][index]["control"]); }
    // Snapshot files and structure files in the directory: all but the
    // station (and its lock) and the trace.
    lines written() const
    {
        lines names;
        for (const auto& entry : std::filesystem::directory_iterator(box.dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("station.json", 0) != 0 && name != "trace.txt")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(tvkrinit, no_extender_found)
{
    const json stations[] = {
        {{"root", json::array({to_bus_2()})}},
        {{"root", json::array({to_bus_2()})}, {"pci_bios", {{"present", false}}},
         {"extenders", json::array({extender(2, 10, 1)})}},
        {{"extenders", json::array({extender(0, 5, 1, json())})}},  // an empty slot is not in the device list
    };
    for (const json& station : stations) {
        SCOPED_TRACE(station.dump());
        box.set_station(station);
        const runner::result r = box.run("tvkrinit");
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), 24u);
        EXPECT_EQ(r.out.substr(r.out.size() - 24), "TVK48R Init ERROR! [-3]\n");
        EXPECT_EQ(r.out.find(maker_line), std::string::npos) << "no banner";
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(tvkrinit, memory_running_out_in_discovery)
{
    for (const auto& [nth, result] : {std::pair{1, -3}, std::pair{2, -1}}) {
        SCOPED_TRACE(nth);
        use({}, {extender(0, 5, 1, card(), "0x50"), extender(0, 9, 2, card(), "0x50")},
            {{{"op", "alloc"}, {"tag", "korvel_unit"}, {"nth", nth}}});
        const runner::result r = box.run("tvkrinit");
        EXPECT_EQ(r.status, 1);
        const std::string tail = "korvel: out of memory.\nTVK48R Init ERROR! [" + std::to_string(result) + "]\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(tvkrinit, single_function_card)
{
    use({to_bus_2()}, {extender(2, 10, 1, card_of({card_function(0, nic0)}), "0x50")});
    const runner::result r = box.run("tvkrinit", {"arguments", "are", "not", "read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_discovery(r.out), banner + "TVK48R Found [1] \n" + stored(2, 10, 0) + structure_ok);
    EXPECT_NE(r.out.find(found(1, 2, 10) + banner), std::string::npos) << r.out;
    EXPECT_EQ(written(), (lines{"B2D0AF0.pcg", "MAdr1.ext"}));

    // The live configuration; at position 14 the tunnel answers (idle).
    auto saved = dwords_of(nic0);
    saved[14] = 0xA5A5A000;
    EXPECT_EQ(box.read("B2D0AF0.pcg"), snapshot_text(2, 80, saved));
    EXPECT_EQ(box.read("MAdr1.ext"), structure_line(1, 2, 10, 1));
    EXPECT_EQ(control(0), 0x10u) << "power enable on, slot power off";
    EXPECT_EQ(register_writes(r.trace, "02:0a.0", 0), (lines{"303", "302", "3f0"}))
        << "the probe's writes and power enable; the slot power goes through the ports";
}

TEST_F(tvkrinit, only_the_listed_functions_are_saved)
{
    use({}, {extender(0, 5, 1, card_of({card_function(0, nic0), card_function(2, nic1)}), "0x50")});
    const runner::result r = box.run("tvkrinit");
    EXPECT_EQ(after_discovery(r.out), banner + "TVK48R Found [1] \n" + stored(0, 5, 0) + stored(0, 5, 2) + structure_ok);
    EXPECT_EQ(written(), (lines{"B0D05F0.pcg", "B0D05F2.pcg", "MAdr1.ext"}));
    EXPECT_EQ(box.read("MAdr1.ext"), structure_line(1, 0, 5, 2));
}

// A bridge card function with secondary bus 3: behind it 03:00.0, 03:00.1,
// 03:05.0, 03:07.0 and 03:07.2 (no 03:07.1), 03:1f.0; the card at 00:0a.
json bridge_function(int fn, const cfg& bridge_cfg)
{
    return card_function(fn, bridge_cfg,
                         {behind_function(0, 0, dev_a), behind_function(0, 1, dev_b), behind_function(5, 0, dev_b),
                          behind_function(7, 0, dev_a), behind_function(7, 2, dev_b), behind_function(31, 0, dev_b)});
}

json bridge_card(const cfg& bridge_cfg) { return card_of({bridge_function(0, bridge_cfg)}); }

TEST_F(tvkrinit, bridge_card_and_the_devices_behind_it)
{
    use({}, {extender(0, 10, 1, bridge_card(bridge_card_cfg(0, 3)), "0x50")});
    const runner::result r = box.run("tvkrinit");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_discovery(r.out), banner + "TVK48R Found [1] \n" + stored(0, 10, 0) + bridge_line + stored(3, 0, 0) +
                                          stored(3, 0, 1) + stored(3, 5, 0) + stored(3, 7, 0) + stored(3, 31, 0) +
                                          structure_ok);
    EXPECT_EQ(written(), (lines{"B0D0AF0.pcg", "B3D00F0.pcg", "B3D00F1.pcg", "B3D05F0.pcg", "B3D07F0.pcg",
                                "B3D1FF0.pcg", "MAdr1.ext"}));
    // Discovery probed 03:1f as a slot: its idle word is left at offset 0x38.
    auto saved = dwords_of(dev_b);
    saved[14] = 0x500;
    EXPECT_EQ(box.read("B3D1FF0.pcg"), snapshot_text(3, 0xF8, saved));
}

struct bridge_test_case {
    const char* what;
    json card;
    bool bridge;
    int saved;  // functions saved, the card's own included
};

TEST_F(tvkrinit, which_cards_count_as_bridges)
{
    // With CardBus bus numbers.
    const json cardbus = bridge_card(cfg(0x104C, 0xAC50, 0x060700, 0x02).set(0x18, 0x00030300, 4));
    const json at_function_1 = card_of({card_function(0, nic0), bridge_function(1, bridge_card_cfg(0, 3))});
    const bridge_test_case cases[] = {
        {"programming interface 01h", bridge_card(bridge_card_cfg(0, 3, 0x060401)), true, 6},
        {"a CardBus bridge", cardbus, false, 1},
        {"a bridge at function 1", at_function_1, false, 2},
        // Bus 0 is not behind it: the card itself is not saved again.
        {"a bridge whose bus numbers were never set", bridge_card(bridge_card_cfg(0, 0)), true, 1},
    };
    for (const bridge_test_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : written())
            std::filesystem::remove(box.dir() / name);
        use({}, {extender(0, 10, 1, c.card, "0x50")});
        const runner::result r = box.run("tvkrinit");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find(bridge_line) != std::string::npos, c.bridge);
        const lines out = split_lines(r.out);
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [](const std::string& l) { return l.rfind("Storing PCI Configuration", 0) == 0; }),
                  c.saved);
        EXPECT_EQ(written().size(), static_cast<std::size_t>(c.saved) + 1) << "the structure file too";
    }
}

TEST_F(tvkrinit, extenders_one_after_the_other)
{
    // Both carry module address 1: the second structure file replaces the first.
    use({}, {extender(0, 5, 1, card_of({card_function(0, nic0)}), "0x50"),
             extender(0, 9, 1, card_of({card_function(0, nic1)}), "0x00")});
    box.write("B0D05F0.pcg", "old");
    box.write("MAdr1.ext", "old");
    const runner::result r = box.run("tvkrinit");
    EXPECT_EQ(after_discovery(r.out),
              banner + "TVK48R Found [2] \n" + stored(0, 5, 0) + structure_ok + stored(0, 9, 0) + structure_ok);
    EXPECT_EQ(box.read("MAdr1.ext"), structure_line(1, 0, 9, 1, 0));
    EXPECT_EQ(box.read("B0D05F0.pcg").substr(0, 7), "0 40 \r\n");
    EXPECT_EQ(control(0), 0x10u);
    EXPECT_EQ(control(1), 0x10u);
    // The first extender's slot is switched off before the second's.
    lines slot_power = lines_starting(r.trace, "port out cf8 ");
    slot_power.erase(std::unique(slot_power.begin(), slot_power.end()), slot_power.end());
    EXPECT_EQ(slot_power, (lines{"port out cf8 80002838", "port out cf8 80004838"}));
}

TEST_F(tvkrinit, files_that_cannot_be_created_stop_nothing)
{
    use({}, {extender(0, 5, 1, card_of({card_function(0, nic0), card_function(1, nic1)}), "0x50")});
    for (const char* name : {"B0D05F0.pcg", "B0D05F1.pcg", "MAdr1.ext"})
        std::filesystem::create_directory(box.dir() / name);
    const runner::result r = box.run("tvkrinit");
    const std::string cant_save = "Write PCICFG to File Failed : Can't Open File!\n";
    EXPECT_EQ(after_discovery(r.out),
              banner + "TVK48R Found [1] \n" + cant_save +
                  "Storing PCI Configuration B[00] D[05] F[0] Register Error! status = [1]\n" + cant_save +
                  "Storing PCI Configuration B[00] D[05] F[1] Register Error! status = [1]\n" +
                  "TVK48R Initialization Error : Can't Open File!\n" + "Storing Ext Structure Error! status = [-3]\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(control(0), 0x10u);
    // The saves that cannot be made read nothing: the last dword of each
    // function is read by the bus scan alone.
    for (const char* slot : {"00:05.0", "00:05.1"})
        EXPECT_EQ(count_lines(r, std::string("cfg rd 4 ") + slot + " fc "), 1u) << slot;
}

// --- The test cycle across program runs -----------------------------------------

TEST_F(tvkrinit, cycle_gives_the_card_its_configuration_back)
{
    use({}, {extender(0, 5, 1, card_of({card_function(0, nic0), card_function(1, nic1)}), "0x50"),
             extender(0, 10, 2, bridge_card(bridge_card_cfg(0, 3)), "0x50")});
    ASSERT_EQ(box.run("tvkrinit").status, 0);
    for (const char* module : {"1", "2"})
        ASSERT_EQ(box.run("tvkrpon", {module}).status, 0) << module;

    const json lost = box.station()["extenders"];
    EXPECT_EQ(config_dword(lost[0]["card"]["functions"][0], 0x10), 0u) << "power-up lost the configuration";
    EXPECT_EQ(config_dword(lost[1]["card"]["functions"][0], 0x18), 0u) << "and the bridge's bus numbers";

    for (const char* module : {"1", "2"}) {
        const runner::result r = box.run("tvkrccfg", {module});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    }
    const json back = box.station()["extenders"];
    const std::pair<json, const cfg*> functions[] = {
        {back[0]["card"]["functions"][0], &nic0},
        {back[0]["card"]["functions"][1], &nic1},
        {back[1]["card"]["functions"][0], nullptr},
        {back[1]["card"]["functions"][0]["behind"][0], &dev_a},
        {back[1]["card"]["functions"][0]["behind"][5], &dev_b},
    };
    const cfg bridge_cfg = bridge_card_cfg(0, 3);
    for (const auto& [function, config] : functions) {
        const auto saved = dwords_of(config ? *config : bridge_cfg);
        for (int pos = 0; pos < 16; ++pos) {
            if (pos == 14)
                continue;
            const std::uint32_t expected = pos == 1 ? saved[1] & 0xFFFF : saved[static_cast<std::size_t>(pos)];
            EXPECT_EQ(config_dword(function, 4 * pos), expected) << "position " << pos;
        }
    }
    EXPECT_EQ(config_dword(back[1]["card"]["functions"][0]["behind"][4], 0x10), 0u) << "03:07.2 was never saved";
}

// The demo station provisions from nothing but itself: every extender found,
// and a card written back clean after its power-up.
TEST_F(tvkrinit, demo_station_provisions_from_nothing)
{
    box.write("station.json", runner::read_file(std::string(TVK48R_SOURCE_DIR) + "/stations/demo.json"));
    const runner::result r = box.run("tvkrinit");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("TVK48R Found [3] \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    for (const char* name : {"MAdr1.ext", "MAdr2.ext", "MAdr3.ext", "B1D00F0.pcg"})
        EXPECT_TRUE(box.exists(name)) << name;
    for (const char* module : {"1", "3"}) {
        ASSERT_EQ(box.run("tvkrpon", {module}).status, 0) << module;
        const runner::result back = box.run("tvkrccfg", {module});
        EXPECT_EQ(back.status, 0) << back.out;
        EXPECT_EQ(back.out.find("Error"), std::string::npos) << back.out;
    }
}

}  // namespace
