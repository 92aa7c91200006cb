// Discovery on simulated stations: one probe per listed slot, the records
// and their device records, the version 1.20 bridge rule, and the failure
// results.
#include <pci>

#include "extender_fake.h"
#include "scan_model.h"
#include "station_fixture.h"

namespace {

using namespace builders;

std::string slot_name(const pci_dev* d)
{
    if (!d)
        return "-";
    return trace_lines::slot_name(d->bus->number, static_cast<int>(d->devfn >> 3), static_cast<int>(d->devfn & 7));
}

// An extender record in one line: slot, module address, multi-function
// flag, function count, power enable, card status, device records.
std::string describe(const korvel_unit* k)
{
    char s[96];
    std::snprintf(s, sizeof s, "%02x:%02x m%d multi%d n%d pwr%d card%d", k->bus, k->dev, k->lpt_addr, k->is_multi,
                  k->func_count, k->pwr_enable, k->card_status);
    std::string out = s;
    for (const pci_dev* d : k->dev_func) {
        out += ' ';
        out += slot_name(d);
    }
    return out;
}

lines extenders()
{
    lines out;
    for (int i = 1; i <= korvel_count; ++i)
        if (const korvel_unit* k = tvk48r_gethandle(static_cast<u8>(i)))
            out.push_back(describe(k));
    return out;
}

std::string found(int module_address, int bus, int dev)
{
    char s[64];
    std::snprintf(s, sizeof s, "TVK48R[%.2X] Found at Bus[0x%.2X] Dev[0x%.2X] ", module_address, bus, dev);
    return s;
}

cfg nic() { return cfg(0x8086, 0x1234, 0x020000); }
cfg multi_nic() { return cfg(0x8086, 0x1234, 0x020000, 0x80); }

class discovery : public station_test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        station_test::TearDown();
    }
    static void reset()
    {
        tvk48r_exit();
        korvel_count = 0;
        scan_model::reset();
    }
    // Scans `station` first, so that the trace and the output of
    // tvk48r_init hold discovery alone.
    bool scanned(const json& station)
    {
        if (!use(station))
            return false;
        fake::stdout_of([] { pci_init(); });
        trace();
        return true;
    }
    std::string init(int& result)
    {
        return fake::stdout_of([&] { result = tvk48r_init(); });
    }
};

// Tunnel reads and control register writes at one slot.
struct slot_probe {
    const char* slot;
    std::size_t reads;
    lines control_writes;
};

TEST_F(discovery, walks_the_device_list_slot_by_slot)
{
    const json bridge_card = card_of({card_function(0, cfg(0x8086, 0x7000, 0x068000, 0x80)), card_function(1, nic())});
    const json station = {
        {"root",
         {root_function(0, 0, 0, cfg(0x8086, 0x7190, 0x060000, 0x80)), root_function(0, 0, 1, nic()),
          root_function(0, 7, 0, nic()),
          // Nothing answers at its tunnel offset.
          with(root_function(0, 13, 0, cfg(0x8086, 0x7001, 0x068000).set(0x38, 0xFFF, 4)),
               {{"readonly", json::array({"0x38-0x3b"})}}),
          root_function(0, 30, 0, bridge(0, 1, 1))}},
        {"extenders",
         {extender(0, 3, 2, card_of({card_function(0, multi_nic()), card_function(1, nic())}), "0x50"),
          extender(0, 9, 0, card_of({card_function(0, multi_nic()), card_function(2, nic()), card_function(5, nic())})),
          extender(0, 12, 1, nullptr), extender(0, 20, 3, bridge_card),
          extender(0, 31, 1, card_of({card_function(0, multi_nic()), card_function(1, nic())})),
          extender(1, 31, 2)}},
    };
    ASSERT_TRUE(scanned(station));
    int result = 0;
    const lines printed = split_lines(init(result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, (lines{"", found(2, 0, 3), "", found(0, 0, 9), "", found(3, 0, 20), "", found(1, 0, 31), "",
                              found(2, 1, 31)}));
    EXPECT_EQ(korvel_count, 5);
    EXPECT_EQ(extenders(), (lines{
                               "00:03 m2 multi1 n2 pwr1 card1 00:03.0 00:03.1 - - - - - -",
                               "00:09 m0 multi1 n3 pwr0 card1 00:09.0 - 00:09.2 - - 00:09.5 - -",
                               "00:14 m3 multi1 n2 pwr0 card1 00:14.0 00:14.1 - - - - - -",
                               "00:1f m1 multi1 n2 pwr0 card1 00:1f.0 00:1f.1 - - - - - -",
                               "01:1f m2 multi0 n1 pwr0 card1 01:1f.0 - - - - - - -",
                           }));

    // An extender: first read, read-back, module, status and control
    // registers; anything else that answers: first read and read-back.
    const lines probe = {"303", "302"};
    const bool skips = libversion::discovery_skips_bridges;
    const slot_probe slots[] = {
        {"00:00.0", 0, {}},
        {"00:03.0", 5, probe},
        {"00:07.0", 2, probe},
        {"00:09.0", 5, probe},
        {"00:0c.0", 0, {}},  // no function listed: the slot is empty
        {"00:0d.0", 1, {}},  // a bridge class reached past the slot before: probed in 1.20 too
        {"00:14.0", 5, probe},
        {"00:1e.0", skips ? 0u : 2u, skips ? lines{} : probe},
        {"00:1f.0", 5, probe},
        {"01:1f.0", 5, probe},
    };
    const lines t = trace();
    for (const slot_probe& s : slots) {
        SCOPED_TRACE(s.slot);
        EXPECT_EQ(count_lines(t, std::string("cfg rd 4 ") + s.slot + " 38"), s.reads);
        EXPECT_EQ(register_writes(t, s.slot, 0), s.control_writes);
    }
    for (const trace_lines::access& a : config_accesses(t))
        EXPECT_TRUE(!a.io && a.width == 4 && a.where == 0x38) << "only the tunnel: " << a.line;
}

TEST_F(discovery, results_and_failures)
{
    const json two = {{"extenders", {extender(0, 3, 1), extender(0, 5, 2), extender(0, 7, 3)}}};
    auto with_faults = [&](json faults) {
        json s = two;
        s["faults"] = std::move(faults);
        return s;
    };
    const json no_memory = {{"op", "alloc"}, {"tag", "korvel_unit"}, {"nth", 1}};
    const json later_no_memory = {{"op", "alloc"}, {"tag", "korvel_unit"}, {"nth", 2}};
    struct result_case {
        const char* what;
        json station;
        int result;
        lines printed;
        int count;
        lines control_writes_at_5;
    };
    const result_case cases[] = {
        {"no function on any bus", json::object(), -3, {}, 0, {}},
        {"no PCI BIOS: pci_init tries again",
         {{"pci_bios", {{"present", false}}}, {"extenders", two["extenders"]}},
         -3,
         {"PCI/AGP 32-bit interface supported     : No", "PCI bus not installed.", "PCI: No PCI bus detected"},
         0,
         {}},
        {"no extender answers", {{"root", {root_function(0, 5, 0, nic())}}}, -3, {}, 0, {"303", "302"}},
        {"no memory at the first extender", with_faults({no_memory}), -3, {"korvel: out of memory."}, 0, {}},
        {"no memory at the second extender", with_faults({later_no_memory}), -1,
         {"", found(1, 0, 3), "korvel: out of memory."}, 1, {"303"}},
    };
    for (const result_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        json station = c.station;
        if (station.is_object() && station.empty())
            station = {{"root", json::array()}};
        if (!scanned(station))
            continue;
        int result = 0;
        EXPECT_EQ(split_lines(init(result)), c.printed);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(korvel_count, c.count);
        const lines t = trace();
        EXPECT_EQ(register_writes(t, "00:05.0", 0), c.control_writes_at_5);
        EXPECT_EQ(count_lines(t, "cfg rd 4 00:07.0"), 0u) << "no later slot is probed";
    }
}

TEST_F(discovery, walks_the_device_list_of_pci_init)
{
    ASSERT_TRUE(use({{"extenders", {extender(0, 3, 1)}}}));
    int result = 0;
    const lines printed = split_lines(init(result));
    EXPECT_EQ(result, 0);
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(printed[printed.size() - 3], "max bus = 0");
    EXPECT_EQ(printed.back(), found(1, 0, 3));
}

// Two bridges claim bus 1, so the scan lists its functions twice, one stretch
// after the other: each slot is probed again where the list comes back to
// it, and each extender gets a record per stretch, all naming the device
// records of the first.
TEST_F(discovery, bus_listed_twice)
{
    ASSERT_TRUE(scanned({{"root", {root_function(0, 1, 0, bridge(0, 1, 1)), root_function(0, 2, 0, bridge(0, 1, 1))}},
                         {"extenders", {extender(1, 3, 1), extender(1, 5, 2)}}}));
    int result = 0;
    EXPECT_EQ(split_lines(init(result)),
              (lines{"", found(1, 1, 3), "", found(2, 1, 5), "", found(1, 1, 3), "", found(2, 1, 5)}));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(korvel_count, 4);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const korvel_unit* k = tvk48r_gethandle(static_cast<u8>(i));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->dev_func[0], pci_find_slot(1, k->dev * 8u));
    }
    EXPECT_EQ(register_writes(trace(), "01:03.0", 0), (lines{"303", "302", "303", "302"}));
}

TEST_F(discovery, second_init_is_refused)
{
    ASSERT_TRUE(scanned({{"extenders", {extender(0, 3, 1)}}}));
    int result = 0;
    init(result);
    ASSERT_EQ(result, 0);
    const korvel_unit* first = tvk48r_gethandle(1);
    trace();
    EXPECT_EQ(init(result), "Korvel Had Been Initialized!\n");
    EXPECT_EQ(result, -2);
    EXPECT_EQ(tvk48r_gethandle(1), first);
    EXPECT_EQ(korvel_count, 1);
    EXPECT_TRUE(trace().empty());
}

TEST_F(discovery, list_ending_in_bridges)
{
    ASSERT_TRUE(scanned({{"root",
                          {root_function(0, 0, 0, cfg(0x8086, 0x7190, 0x060000)),
                           root_function(0, 1, 0, cfg(0x8086, 0x7110, 0x060100))}}}));
    int result = 0;
    EXPECT_EQ(init(result), "");
    EXPECT_EQ(result, -3);
    EXPECT_EQ(count_lines(trace(), "cfg "), libversion::discovery_skips_bridges ? 0u : 20u);
}

}  // namespace
