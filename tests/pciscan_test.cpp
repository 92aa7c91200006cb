// Bus scan on simulated stations: the function pass and its records, the
// bridge pass and the bus tree, pci_init, peer root buses, pci_set_master,
// and the scan of real machines' lspci dumps.  The scan never writes.
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <pci>

#include "extender_fake.h"
#include "scan_model.h"
#include "station_fixture.h"

namespace {

using namespace builders;

// A devfn holds the function in its low three bits and the device above them: 0x0A on bus 0 is
// device 1, function 2, "00:01.2". The text has fixed-width hex fields for 8-bit values, so
// sorting such names sorts by bus and devfn.
std::string slot_name(int bus, unsigned devfn)
{
    return trace_lines::slot_name(bus, static_cast<int>(devfn >> 3), static_cast<int>(devfn & 7));
}

// Reads the number through the record's bus pointer, so the record must already be attached to a
// bus.
std::string slot_name(const pci_dev* d) { return slot_name(d->bus->number, d->devfn); }

// A device record in one line: slot, identifiers, header type, class,
// master, irq, base addresses, ROM, restore type, and how many snapshot
// dwords up to the last non-zero one (with "!" when cfg and cfgbuf differ).
std::string describe(const pci_dev* d)
{
    // One more than the index of the last non-zero dword. A plain nic() ends with its class code
    // in dword 2 and gives s3; a value at 0x3C, dword 15, gives s16.
    int snap = 0;
    for (int i = 0; i < 64; ++i)
        if (d->cfgbuf[i])
            snap = i + 1;
    char s[200];
    std::snprintf(s, sizeof s, "%s %04x:%04x h%02x c%06x m%u i%u b%x,%x,%x,%x,%x,%x r%x t%d s%d%s",
                  slot_name(d).c_str(), d->vendor, d->device, d->hdr_type, d->class_code, d->master, d->irq,
                  d->base_address[0], d->base_address[1], d->base_address[2], d->base_address[3],
                  d->base_address[4], d->base_address[5], d->rom_address, d->restore_type, snap,
                  std::memcmp(d->cfg, d->cfgbuf, 256) ? "!" : "");
    return s;
}

// Walks the global device list through next. The chain of one bus runs through devices and sibling
// and may have another order, as the pci_reverse test shows.
lines slots()
{
    lines out;
    for (const pci_dev* d = pci_devices; d; d = d->next)
        out.push_back(slot_name(d));
    return out;
}

lines records()
{
    lines out;
    for (const pci_dev* d = pci_devices; d; d = d->next)
        out.push_back(describe(d));
    return out;
}

// The bus records in the order they were made: "number: primary/secondary/
// subordinate by <bridge>".
void tree_of(const pci_bus* bus, lines& out)
{
    std::vector<int> order;
    std::vector<const pci_bus*> kids;
    // New bus records are put at the head of children, so inserting each at the front turns the
    // chain back into creation order.
    for (const pci_bus* c = bus->children; c; c = c->next)
        kids.insert(kids.begin(), c);
    for (const pci_bus* c : kids) {
        char s[64];
        std::snprintf(s, sizeof s, "%d: %d/%d/%d by %s", c->number, c->primary, c->secondary, c->subordinate,
                      slot_name(c->self).c_str());
        out.push_back(s);
        // A wrong parent link fails the running test from inside this helper without stopping the
        // walk.
        EXPECT_EQ(c->parent, bus);
        // Descending before the next sibling lists a bus's own children right after it, which is
        // also the order in which a depth-first scan makes them.
        tree_of(c, out);
    }
}

// Starts below pci_root: bus 0 itself gets no line, and peer root buses, which hang on
// pci_root.next, don't show up here.
lines tree()
{
    lines out;
    tree_of(&pci_root, out);
    return out;
}

// What pci_init printed after its PCI BIOS report.
lines scan_lines(const std::string& out)
{
    lines all = split_lines(out);
    const auto probing = std::find(all.begin(), all.end(), "PCI: Probing PCI hardware");
    // If the probing line never came, everything is returned, so a failed comparison shows what
    // pci_init printed instead.
    return probing == all.end() ? all : lines(probing + 1, all.end());
}

// Each test describes a station with use(), runs init(), and then inspects the global records, the
// printed lines and the trace. Those globals outlive a test and pci_init does nothing after a
// completed scan, so scan_model::reset() has to come before every new scan, between rows of a
// table as well.
class scan : public station_test {
protected:
    void SetUp() override { scan_model::reset(); }
    void TearDown() override
    {
        scan_model::reset();
        station_test::TearDown();
    }
    // Runs pci_init and returns its printed text. The records stay in the globals, so tests that
    // need only those ignore the result.
    std::string init() { return fake::stdout_of([] { pci_init(); }); }
};

cfg nic(std::uint16_t device = 0x1234) { return cfg(0x8086, device, 0x020000); }

// A station of `root` functions and `faults`; {} stands for none.
json station(json root, json faults = json::array())
{
    return {{"root", as_list(std::move(root))}, {"faults", as_list(std::move(faults))}};
}

// Fails a single read on bus 0 with status 0x87, the nth that matches both offset and width. The
// snapshot reads dwords first, so nth 2 with width 4 hits a later read of the same register and
// leaves the snapshot intact.
json read_fault(int dev, int fn, int offset, int width, int nth = 1)
{
    return {{"op", "read"}, {"bus", 0}, {"dev", dev}, {"fn", fn}, {"offset", offset}, {"width", width},
            {"status", "0x87"}, {"nth", nth}, {"times", 1}};
}

// Fails one allocation with the given tag. Later ones succeed, which lets a row show that the scan
// goes on with the next device or bridge.
json alloc_fault(const char* tag, int nth = 1) { return {{"op", "alloc"}, {"tag", tag}, {"nth", nth}, {"times", 1}}; }

// --- Function pass -----------------------------------------------------------

struct function_case {
    const char* what;
    json root;
    json faults;
    lines records;  // describe() of each record, in list order
    lines printed;  // the scan's lines after "PCI: Probing PCI hardware"
    lines unread;   // slots that are never read
};

// What a scan prints when it visits bus 0 only and has nothing to report.
lines plain_scan(const char* max = "0") { return {"pci_scan_bus for bus 0", std::string("max bus = ") + max}; }

// The function pass prints its message while bus 0 is being read, hence between the bus line and
// the final count.
lines with_message(const std::string& message)
{
    return {"pci_scan_bus for bus 0", message, "max bus = 0"};
}

TEST_F(scan, function_pass)
{
    const cfg bars = nic().set(0x04, 0x0006, 2)
                         .set(0x10, 0xFE000004, 4)  // 64-bit, upper half 0
                         .set(0x18, 0xFFFFFFFF, 4)
                         .set(0x1C, 0xD0000004, 4)  // 64-bit, upper half 1
                         .set(0x20, 0x00000001, 4)
                         .set(0x24, 0xC000000C, 4)  // the last, upper half at 0x28
                         .set(0x30, 0xFFFFFFFF, 4)
                         .set(0x3C, 0x010B, 2);
    const cfg high_last = nic(0x2222).set(0x24, 0xC000000C, 4).set(0x28, 2, 4).set(0x30, 0xC0000, 4).set(0x3C, 0x0009, 2);
    // Only the register at 0x10 is a base address for header type 2. The values at 0x14 and 0x3C
    // are there to show that they reach neither base_address[1] nor irq.
    const cfg cardbus = cfg(0x104C, 0xAC50, 0x060700, 0x02).set(0x10, 0xF0000000, 4).set(0x14, 0x80).set(0x3C, 0x010B, 2);
    // Non-zero values beyond the standard header reveal how far a snapshot got. When the read at
    // 0x40 fails, the expected s3 means that neither 0x40 nor the later 0xFC was stored.
    const cfg device_specific = nic().set(0x40, 0x11).set(0xFC, 0x22);

    // Function 0 decides whether functions 1 to 7 are read: 00:02.1 exists but stays unread
    // because 00:02.0 lacks bit 0x80 in its header type. When the header type of 00:04.0 can't be
    // read, the multi-function state of device 3 still holds, so 00:04.1 is found. Rows that fail
    // reads after the snapshot expect the same record as an undisturbed scan.
    const function_case cases[] = {
        {"header type 0 with the bridge class", {root_function(0, 1, 0, cfg(0x8086, 0x244E, 0x060400, 0))}, {}, {},
         with_message("PCI: 00:08 [8086/244e/000604] has unknown header type 00, ignoring."), {}},
        {"header type 1 with the CardBus class", {root_function(0, 1, 0, cfg(0x104C, 0xAC50, 0x060700, 1))}, {}, {},
         with_message("PCI: 00:08 [104c/ac50/000607] has unknown header type 01, ignoring."), {}},
        {"header type 3, multi-function bit set", {root_function(0, 1, 0, cfg(0x8086, 0x1234, 0x020000, 0x83))}, {}, {},
         with_message("PCI: 00:08 [8086/1234/000200] has unknown header type 83, ignoring."), {}},
        {"CardBus bridge: one base address, no irq, no ROM", {root_function(0, 1, 0, cardbus)}, {},
         {"00:01.0 104c:ac50 h02 c060700 m0 i0 bf0000000,0,0,0,0,0 r0 t1 s16"}, plain_scan(), {}},
        {"bridge with header type 0x81", {root_function(0, 1, 0, bridge(0, 0, 0, 0x81))}, {},
         {"00:01.0 8086:244e h81 c060400 m0 i0 b0,0,0,0,0,0 r0 t1 s4"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "max bus = 1"}, {}},
        {"bridge: ROM at 0x38, not at 0x30",
         {root_function(0, 1, 0, bridge(0, 0, 0).set(0x30, 0x0002, 2).set(0x38, 0x000C0001, 4))}, {},
         {"00:01.0 8086:244e h01 c060400 m0 i0 b0,0,0,0,0,0 rc0001 t1 s15"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "max bus = 1"}, {}},
        {"base addresses, 64-bit registers, ROM, interrupt",
         {root_function(0, 1, 0, bars), root_function(0, 2, 0, high_last)},
         {},
         {"00:01.0 8086:1234 h00 c020000 m1 i11 bfe000004,0,0,0,0,c000000c r0 t1 s16",
          "00:02.0 8086:2222 h00 c020000 m0 i0 b0,0,0,0,0,0 rc0000 t1 s16"},
         {"pci_scan_bus for bus 0", "PCI: Unable to handle 64-bit address for device 00:08",
          "PCI: Unable to handle 64-bit address for device 00:10", "max bus = 0"},
         {}},
        {"rejected dword 0 values",
         {root_function(0, 1, 0, cfg(0xFFFF, 0x0000)), root_function(0, 2, 0, cfg(0x0000, 0xFFFF)),
          root_function(0, 3, 0, cfg())},
         {}, {}, plain_scan(), {}},
        {"multi-function rules",
         {root_function(0, 2, 0, nic()), root_function(0, 2, 1, nic()),
          root_function(0, 3, 0, cfg(0x8086, 0x1234, 0x020000, 0x80)), root_function(0, 3, 5, nic()),
          root_function(0, 31, 0, cfg(0x8086, 0x1234, 0x020000, 0x80)), root_function(0, 31, 7, nic())},
         {},
         {"00:02.0 8086:1234 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3",
          "00:03.0 8086:1234 h80 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s4",
          "00:03.5 8086:1234 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3",
          "00:1f.0 8086:1234 h80 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s4"},
         plain_scan(),
         {"00:02.1", "00:1f.7"}},
        {"function 0 unreadable right after a multi-function device",
         {root_function(0, 3, 0, cfg(0x8086, 0x1234, 0x020000, 0x80)), root_function(0, 4, 0, nic()),
          root_function(0, 4, 1, nic())},
         {read_fault(4, 0, 0x0E, 1)},
         {"00:03.0 8086:1234 h80 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s4",
          "00:04.1 8086:1234 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3"},
         plain_scan(),
         {}},
        {"dword 0 unreadable", {root_function(0, 1, 0, nic())}, {read_fault(1, 0, 0x00, 4)}, {}, plain_scan(), {}},
        {"snapshot read failing at 0x40", {root_function(0, 1, 0, device_specific)}, {read_fault(1, 0, 0x40, 4)},
         {"00:01.0 8086:1234 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3"}, plain_scan(), {}},
        {"failed reads after the snapshot keep the snapshot's values",
         {root_function(0, 1, 0, bars)},
         {read_fault(1, 0, 0x08, 4, 2), read_fault(1, 0, 0x10, 4, 2), read_fault(1, 0, 0x3C, 1, 1)},
         {"00:01.0 8086:1234 h00 c020000 m1 i11 bfe000004,0,0,0,0,c000000c r0 t1 s16"},
         {"pci_scan_bus for bus 0", "PCI: Unable to handle 64-bit address for device 00:08", "max bus = 0"},
         {}},
        {"no memory for a device record", {root_function(0, 1, 0, nic()), root_function(0, 2, 0, nic(0x2222))},
         {alloc_fault("pci_dev")},
         {"00:02.0 8086:2222 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3"},
         with_message("pci: out of memory."),
         {}},
        {"no memory for a snapshot block", {root_function(0, 1, 0, nic()), root_function(0, 2, 0, nic(0x2222))},
         {alloc_fault("snapshot_block")},
         {"00:02.0 8086:2222 h00 c020000 m0 i0 b0,0,0,0,0,0 r0 t1 s3"},
         with_message("pci: out of memory."),
         {}},
    };
    for (const function_case& c : cases) {
        SCOPED_TRACE(c.what);
        scan_model::reset();
        // A station that can't be set up costs only its own row; the rest of the table still runs.
        if (!use(station(c.root, c.faults)))
            continue;
        const std::string out = init();
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(scan_lines(out), c.printed);
        // Kept in a variable because a second trace() call would return only newer lines, and
        // several checks need this one.
        const lines t = trace();
        EXPECT_EQ(config_writes(t), 0u);
        EXPECT_EQ(count_lines(t, "cfg rd 1 00:1f.7"), 0u) << "devfn 255 is never read";
        // A probe starts with the one-byte header type and the dword of identifiers, so both
        // widths must be missing for a slot that was never touched.
        for (const std::string& s : c.unread)
            EXPECT_EQ(count_lines(t, "cfg rd 1 " + s) + count_lines(t, "cfg rd 4 " + s), 0u) << s;
    }
}

TEST_F(scan, functions_of_a_multi_function_device_are_all_read)
{
    // Only function 0 exists, with bit 0x80 set, so reads of functions 1 to 7 can come from
    // nothing but that bit.
    ASSERT_TRUE(use(station({root_function(0, 3, 0, cfg(0x8086, 0x1234, 0x020000, 0x80))})));
    init();
    const lines t = trace();
    for (int fn = 1; fn < 8; ++fn) {
        const std::string s = slot_name(0, static_cast<unsigned>(3 * 8 + fn));
        EXPECT_EQ(count_lines(t, "cfg rd 1 " + s + " 0e"), 1u) << s;
        // A function that isn't there answers all ones with status 00. It is asked once and gives
        // no record.
        EXPECT_EQ(count_lines(t, "cfg rd 4 " + s + " 00 st=00 cf=0 v=ffffffff"), 1u) << s;
    }
}

TEST_F(scan, reverse_puts_records_at_the_head_of_the_device_list)
{
    ASSERT_TRUE(use(station({root_function(0, 1, 0, nic()), root_function(0, 2, 0, nic())})));
    pci_reverse = 1;
    init();
    // pci_reverse is a global that later scans would obey too, so it goes back to 0 before the
    // first check can leave the test.
    pci_reverse = 0;
    EXPECT_EQ(slots(), (lines{"00:02.0", "00:01.0"}));
    ASSERT_NE(pci_root.devices, nullptr);
    EXPECT_EQ(slot_name(pci_root.devices), "00:01.0") << "the bus chain keeps devfn order";
    ASSERT_NE(pci_root.devices->sibling, nullptr);
    EXPECT_EQ(slot_name(pci_root.devices->sibling), "00:02.0");
}

TEST_F(scan, read_bases_fills_six_entries_at_most)
{
    cfg full = nic();
    // Fills eight registers, 0x10 to 0x2C, with 0x1001, 0x1101 and so on to 0x1701. Two lie past
    // the last base address, so reading too far would fetch real values instead of zeros.
    for (int reg = 0; reg < 8; ++reg)
        full.set(0x10 + 4 * reg, 0x1001 + 0x100 * static_cast<std::uint32_t>(reg), 4);
    ASSERT_TRUE(use(station({root_function(0, 1, 0, full)})));
    init();
    pci_dev* dev = pci_find_slot(0, 8);
    ASSERT_NE(dev, nullptr);
    const u32 rom = dev->rom_address;
    // Drops the trace of the scan, which read the same registers, so the count below covers
    // pci_read_bases alone.
    trace();
    // Asks for 8 registers and must get 6: base_address has six entries and a seventh would be
    // written past its end. Bit 0 marks these values as I/O ranges, which have no upper half, so
    // each register costs one read.
    pci_read_bases(dev, 8);
    EXPECT_EQ(count_lines(trace(), "cfg rd 4 00:01.0 "), 6u);
    EXPECT_EQ(dev->base_address[5], 0x1501u);
    EXPECT_EQ(dev->rom_address, rom);
}

// --- Bridge pass and bus tree -------------------------------------------------

struct bridge_case {
    const char* what;
    json root;
    json faults;
    lines slots;    // device list
    lines printed;  // the scan's lines
    lines tree;     // bus records in the order made
};

TEST_F(scan, bridge_pass)
{
    // Each of the six bridges names a bus equal to its own device number and has a device behind
    // it. If one were followed, a record on bus 1 to 6 would appear in the device list and a line
    // in the printed output.
    const json unscanned = [] {
        json root = json::array();
        const std::pair<std::uint16_t, std::uint16_t> ids[] = {{0x1166, 0x0008}, {0x1166, 0x0009}, {0x1166, 0x0011},
                                                               {0x0E11, 0x6010}, {0x8086, 0x84CA}, {0x8086, 0x84CB}};
        int dev = 1;
        for (const auto& [vendor, device] : ids) {
            root.push_back(root_function(0, dev, 0, cfg(vendor, device, 0x060400, 1).buses(0, dev, dev),
                                         {behind_function(0, 0, nic())}));
            ++dev;
        }
        return root;
    }();
    // An unconfigured bridge gets the running count plus one, which may repeat a number. In the
    // row numbered like a bus already scanned, bus 2 gives its bridge 3; then bus 1 starts its own
    // count at 1 and gives its bridge 2, so buses 2 and 3 are scanned again. The outer count went
    // from 3 to 4 for the second bridge, hence max bus 4. A bridge whose record can't be allocated
    // uses up no number.
    const bridge_case cases[] = {
        {"unconfigured and configured bridges side by side",
         {root_function(0, 1, 0, bridge(0, 0, 0), {behind_function(0, 0, nic())}),
          root_function(0, 2, 0, bridge(0, 5, 6))},
         {},
         {"00:01.0", "00:02.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "pci_scan_bus for bus 5", "max bus = 5"},
         {"1: 0/1/1 by 00:01.0", "5: 0/5/6 by 00:02.0"}},
        {"depth first behind each bridge",
         {root_function(0, 1, 0, bridge(0, 1, 1), {behind_function(2, 0, nic()), behind_function(0, 0, nic())}),
          root_function(0, 2, 0, bridge(0, 2, 3),
                        {behind_function(1, 0, bridge(2, 3, 3), {behind_function(4, 0, nic())})}),
          root_function(0, 3, 0, nic())},
         {},
         {"00:01.0", "00:02.0", "00:03.0", "01:00.0", "01:02.0", "02:01.0", "03:04.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "pci_scan_bus for bus 2", "pci_scan_bus for bus 3",
          "max bus = 3"},
         {"1: 0/1/1 by 00:01.0", "2: 0/2/3 by 00:02.0", "3: 2/3/3 by 02:01.0"}},
        {"listed bridges are not followed", unscanned, {},
         {"00:01.0", "00:02.0", "00:03.0", "00:04.0", "00:05.0", "00:06.0"},
         plain_scan(),
         {}},
        {"bridges leading back to a bus being scanned",
         {root_function(0, 1, 0, bridge(0, 1, 1),
                        {behind_function(0, 0, bridge(1, 0, 0)), behind_function(1, 0, bridge(1, 1, 1))})},
         {},
         {"00:01.0", "01:00.0", "01:01.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "max bus = 1"},
         {"1: 0/1/1 by 00:01.0"}},
        {"a configured bridge back to bus 0 (bus numbers 00 00 05)",
         {root_function(0, 1, 0, bridge(0, 0, 5))},
         {},
         {"00:01.0"},
         plain_scan(),
         {}},
        // Every bridge counts one bus up: the count passes 255, and only its
        // low 8 bits are the root's subordinate bus.
        {"max bus in 8 bits",
         {root_function(0, 1, 0, bridge(0, 255, 255)), root_function(0, 2, 0, bridge(0, 3, 3))},
         {},
         {"00:01.0", "00:02.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 255", "pci_scan_bus for bus 3", "max bus = 0"},
         {"255: 0/255/255 by 00:01.0", "3: 0/3/3 by 00:02.0"}},
        // A bus that a second bridge claims is scanned again, its functions
        // listed once for each scan.
        {"two bridges claiming one bus",
         {root_function(0, 1, 0, bridge(0, 1, 1), {behind_function(0, 0, nic())}),
          root_function(0, 2, 0, bridge(0, 1, 1))},
         {},
         {"00:01.0", "00:02.0", "01:00.0", "01:00.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "pci_scan_bus for bus 1", "max bus = 2"},
         {"1: 0/1/1 by 00:01.0", "1: 0/1/1 by 00:02.0"}},
        {"every bridge claiming bus 1",
         {root_function(0, 1, 0, bridge(0, 1, 1), {behind_function(0, 0, bridge(1, 1, 1))}),
          root_function(0, 2, 0, bridge(0, 1, 1))},
         {},
         {"00:01.0", "00:02.0", "01:00.0", "01:00.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 1", "pci_scan_bus for bus 1", "max bus = 2"},
         {"1: 0/1/1 by 00:01.0", "1: 0/1/1 by 00:02.0"}},
        {"an unconfigured bridge numbered like a bus already scanned",
         {root_function(0, 1, 0, bridge(0, 2, 2), {behind_function(0, 0, bridge(0, 0, 0))}),
          root_function(0, 2, 0, bridge(0, 1, 1), {behind_function(0, 0, bridge(0, 0, 0))})},
         {},
         {"00:01.0", "00:02.0", "02:00.0", "01:00.0", "02:00.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 2", "pci_scan_bus for bus 3", "pci_scan_bus for bus 1",
          "pci_scan_bus for bus 2", "pci_scan_bus for bus 3", "max bus = 4"},
         {"2: 0/2/2 by 00:01.0", "3: 2/3/3 by 02:00.0", "1: 0/1/1 by 00:02.0", "2: 1/2/3 by 01:00.0",
          "3: 2/3/3 by 02:00.0"}},
        {"no memory for a bus record",
         {root_function(0, 1, 0, bridge(0, 0, 0)), root_function(0, 2, 0, bridge(0, 0, 0))},
         {alloc_fault("pci_bus")},
         {"00:01.0", "00:02.0"},
         {"pci_scan_bus for bus 0", "pci: out of memory for bridge.", "pci_scan_bus for bus 1", "max bus = 1"},
         {"1: 0/1/1 by 00:02.0"}},
        {"bus numbers unreadable after the snapshot",
         {root_function(0, 1, 0, bridge(0, 5, 6))},
         {read_fault(1, 0, 0x18, 4, 2)},
         {"00:01.0"},
         {"pci_scan_bus for bus 0", "pci_scan_bus for bus 5", "max bus = 5"},
         {"5: 0/5/6 by 00:01.0"}},
    };
    for (const bridge_case& c : cases) {
        SCOPED_TRACE(c.what);
        scan_model::reset();
        if (!use(station(c.root, c.faults)))
            continue;
        const std::string out = init();
        EXPECT_EQ(slots(), c.slots);
        EXPECT_EQ(scan_lines(out), c.printed);
        EXPECT_EQ(tree(), c.tree);
        const lines t = trace();
        // Holds for unconfigured bridges too: the bus numbers they are given live in the bus
        // records and are not written to the hardware.
        EXPECT_EQ(config_writes(t), 0u);
    }
}

// Two bridges on every bus, both claiming the next bus: each scan of a bus
// would scan the next one twice.  Repeated scans are capped, so the scan
// ends with every bus scanned once and 256 scans more.
TEST_F(scan, repeated_scans_are_capped)
{
    // Without a cap the scans would double at each level: 1 for bus 0, 2 for bus 1, up to 8192 for
    // bus 13, 16383 together.
    constexpr int depth = 12;
    json behind = json::array();
    // Builds from the deepest bus outwards, each round wrapping the previous result. Only the
    // bridge at device 1 carries the functions behind it; the one at device 2 merely names the
    // same bus number, so each simulated bus is described once.
    for (int bus = depth; bus >= 1; --bus)
        behind = {behind_function(1, 0, bridge(bus, bus + 1, 255), behind),
                  behind_function(2, 0, bridge(bus, bus + 1, 255))};
    ASSERT_TRUE(
        use(station({root_function(0, 1, 0, bridge(0, 1, 255), behind), root_function(0, 2, 0, bridge(0, 1, 255))})));
    const lines printed = scan_lines(init());
    std::set<std::string> buses;
    std::size_t scans = 0;
    for (const std::string& line : printed)
        if (line.rfind("pci_scan_bus for bus ", 0) == 0) {
            // Counts each scan, while the set below keeps one entry per bus; the difference is the
            // number of repeats.
            ++scans;
            buses.insert(line);
        }
    // Buses 0 to 13, fourteen in all: bus 0, the twelve built by the loop, and the empty one
    // behind the last bridge.
    EXPECT_EQ(buses.size(), static_cast<std::size_t>(depth + 2));
    // 14 first scans and 256 repeats make 270.
    EXPECT_EQ(scans, depth + 2 + 256u);
    std::vector<int> scanned;
    scan_model::scanned_buses(&pci_root, scanned);
    // Each scan, repeated or not, has its own bus record, so the walk over the records finds as
    // many as were printed.
    EXPECT_EQ(scanned.size(), scans);
}

TEST_F(scan, children_newest_first_and_root_subordinate)
{
    ASSERT_TRUE(use(station({root_function(0, 1, 0, bridge(0, 0, 0)), root_function(0, 2, 0, bridge(0, 5, 6))})));
    init();
    ASSERT_NE(pci_root.children, nullptr);
    EXPECT_EQ(pci_root.children->number, 5);
    ASSERT_NE(pci_root.children->next, nullptr);
    EXPECT_EQ(pci_root.children->next->number, 1);
    // The root takes the highest bus number reached, 5, and not the 6 that the second bridge has
    // in its subordinate register.
    EXPECT_EQ(pci_root.subordinate, 5);
    EXPECT_EQ(pci_getroot(), pci_devices);
}

TEST_F(scan, listed_bridges_are_read_once_for_their_snapshot)
{
    ASSERT_TRUE(use(station({root_function(0, 1, 0, cfg(0x8086, 0x84CB, 0x060400, 1).buses(0, 1, 1))})));
    init();
    // The single read belongs to the snapshot. A bridge that is followed has its bus numbers read
    // a second time, so a count of 2 would mean this listed one was followed.
    EXPECT_EQ(count_lines(trace(), "cfg rd 4 00:01.0 18"), 1u);
}

// --- pci_init ---------------------------------------------------------------

TEST_F(scan, init_runs_once_after_a_scan)
{
    ASSERT_TRUE(use(station({root_function(0, 0, 0, nic())})));
    const std::string first = init();
    EXPECT_EQ(split_lines(first).back(), "max bus = 0");
    trace();
    EXPECT_EQ(init(), "");
    // No new trace lines: the second call returns before it asks the BIOS or reads any register.
    EXPECT_TRUE(trace().empty());
}

TEST_F(scan, init_without_a_pci_bios_scans_nothing_and_tries_again)
{
    // The station does have a device on bus 0, so an empty device list can only come from the
    // missing BIOS.
    ASSERT_TRUE(use({{"pci_bios", {{"present", false}}}, {"root", {root_function(0, 0, 0, nic())}}}));
    const lines expected = {"PCI/AGP 32-bit interface supported     : No", "PCI bus not installed.",
                            "PCI: No PCI bus detected"};
    EXPECT_EQ(split_lines(init()), expected);
    EXPECT_EQ(pci_devices, nullptr);
    EXPECT_EQ(count_lines(trace(), "cfg "), 0u);
    // The same full report again: a run that found no BIOS doesn't count as done, unlike one that
    // completed a scan.
    EXPECT_EQ(split_lines(init()), expected);
}

// --- Peer root buses --------------------------------------------------------

TEST_F(scan, peer_root_buses)
{
    // Bus 3 can be reached in two ways, as a root bus of its own and through the bridge at
    // 00:01.0. Scanning it as a peer first is what makes the later scan of bus 0 pass that bridge
    // over.
    ASSERT_TRUE(use(station({
        root_function(3, 1, 0, bridge(3, 4, 4), {behind_function(0, 0, nic())}),
        root_function(0, 1, 0, bridge(0, 3, 3)),
        root_function(0, 2, 0, bridge(0, 0, 0)),
    })));
    pci_bus* three = nullptr;
    EXPECT_EQ(split_lines(fake::stdout_of([&] { three = pci_scan_peer_bridge(3); })),
              (lines{"pci_scan_bus for bus 3", "pci_scan_bus for bus 4"}));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->subordinate, 4);
    EXPECT_EQ(pci_root.next, three);

    // Bus 3 is a peer root bus: the bridge to it is passed over, and an
    // unconfigured bridge is numbered above the peers' subordinate buses.
    pci_bus* zero = nullptr;
    // Bus 3 reaches up to bus 4, so the unconfigured bridge at 00:02.0 gets 5 and not 1.
    EXPECT_EQ(split_lines(fake::stdout_of([&] { zero = pci_scan_peer_bridge(0); })),
              (lines{"pci_scan_bus for bus 0", "pci_scan_bus for bus 5"}));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(pci_root.next, zero);
    // Peer records are linked in right after pci_root, newest first.
    EXPECT_EQ(zero->next, three);

    // A peer bus that already has a record is returned as it is, with nothing printed. Bus 0 is
    // treated differently below: it is scanned again into a new record, and its unconfigured
    // bridge moves up from 5 to 6.
    EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(pci_scan_peer_bridge(3), three); }), "");
    pci_bus* again = nullptr;
    EXPECT_EQ(split_lines(fake::stdout_of([&] { again = pci_scan_peer_bridge(0); })),
              (lines{"pci_scan_bus for bus 0", "pci_scan_bus for bus 6"}));
    EXPECT_NE(again, zero);
    // trace() wasn't called before in this test, so this covers all the scans above.
    EXPECT_EQ(config_writes(trace()), 0u);
}

TEST_F(scan, peer_root_bus_without_memory)
{
    ASSERT_TRUE(use(station({}, {alloc_fault("pci_bus")})));
    EXPECT_EQ(fake::stdout_of([] { EXPECT_EQ(pci_scan_peer_bridge(2), nullptr); }), "pci: out of memory.\n");
    // The failed record must not be linked in, or later walks over the peer buses would meet it.
    EXPECT_EQ(pci_root.next, nullptr);
}

// --- pci_set_master ---------------------------------------------------------

TEST_F(scan, set_master)
{
    struct master_case {
        const char* what;
        std::uint16_t command;
        std::uint8_t latency;
        json faults;
        lines printed;
        lines writes;
    };
    // Enabling adds bit 2 to the command word, 0x0003 to 0x0007, and leaves the other bits alone.
    // Latencies 15 and 16 pin the limit: below 16 the timer is raised to 64, written as 40 hex. In
    // the last row both values would call for a write, but a value that couldn't be read must not
    // be written back changed.
    const master_case cases[] = {
        {"nothing to change", 0x0007, 32, {}, {}, {}},
        {"bus master off", 0x0003, 32, {}, {"PCI: Enabling bus mastering for device 00:08"},
         {"cfg wr 2 00:01.0 04 v=0007 st=00 cf=0"}},
        {"latency 15", 0x0007, 15, {}, {"PCI: Increasing latency timer of device 00:08 to 64"},
         {"cfg wr 1 00:01.0 0d v=40 st=00 cf=0"}},
        {"latency 16", 0x0007, 16, {}, {}, {}},
        {"command and latency unreadable", 0x0003, 0, {read_fault(1, 0, 0x04, 2), read_fault(1, 0, 0x0D, 1)}, {}, {}},
    };
    for (const master_case& c : cases) {
        SCOPED_TRACE(c.what);
        scan_model::reset();
        if (!use(station({root_function(0, 1, 0, nic().set(0x04, c.command, 2).set(0x0D, c.latency))}, c.faults)))
            continue;
        init();
        pci_dev* dev = pci_find_slot(0, 8);
        ASSERT_NE(dev, nullptr);
        // Discards the scan's trace, so the writes compared below are those of pci_set_master.
        trace();
        EXPECT_EQ(split_lines(fake::stdout_of([&] { pci_set_master(dev); })), c.printed);
        EXPECT_EQ(lines_starting(trace(), "cfg wr"), c.writes);
    }
}

// --- Real machines ----------------------------------------------------------

TEST_F(scan, real_machines)
{
    const std::vector<std::filesystem::path> dumps = scan_model::real_dumps();
    // Without this check a missing dump directory would leave the loop with nothing to do and the
    // test would pass.
    EXPECT_GE(dumps.size(), 3u);
    for (const std::filesystem::path& dump : dumps) {
        SCOPED_TRACE(dump.filename().string());
        scan_model::reset();
        if (!use({{"lspci", dump.string()}}))
            continue;
        const std::string out = init();
        // Taken before the raw reads further down, so the final count covers the scan's own reads.
        const lines t = trace();
        EXPECT_EQ(config_writes(t), 0u);

        std::vector<int> buses;
        scan_model::scanned_buses(&pci_root, buses);
        lines expected_scans;
        for (int b : buses)
            expected_scans.push_back("pci_scan_bus for bus " + std::to_string(b));
        lines printed = scan_lines(out);
        // back() on an empty vector is undefined, so the test stops here if nothing was printed.
        ASSERT_FALSE(printed.empty());
        // Every bridge followed counts one bus up, configured or not.
        EXPECT_EQ(printed.back(), "max bus = " + std::to_string(pci_root.subordinate));
        // The count can run ahead of the bus numbers, since each bridge followed adds one, but it
        // can't fall below the highest bus scanned.
        EXPECT_GE(pci_root.subordinate, *std::max_element(buses.begin(), buses.end()));
        // With the closing line gone, only bus lines may remain, so any message about a device or
        // memory would fail the comparison.
        printed.pop_back();
        EXPECT_EQ(printed, expected_scans);

        // Every function that answers on a scanned bus is in the list, each
        // bus's stretch in devfn order, the stretches in scan order.
        std::set<std::string> answering;
        // Asks each function on the scanned buses directly, without going through the scan. The
        // loop ends at 254 because the scan never reads devfn 255, and a function there would
        // otherwise count as missed.
        for (int b : buses)
            for (unsigned devfn = 0; devfn < 255; ++devfn) {
                const platform::bios_read id = raw_bios_read(*machine, 4, static_cast<std::uint8_t>(b),
                                                             static_cast<std::uint8_t>(devfn), 0);
                if (id.value != 0xFFFFFFFF)
                    answering.insert(slot_name(b, devfn));
            }
        const lines listed = slots();
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), answering);
        lines in_order;
        // Rebuilds the list as it should be: for each bus in scan order, its names picked by their
        // two hex digits and sorted. Device records out of devfn order, or stretches of two buses
        // mixed together, make it differ from the real list.
        for (int b : buses) {
            lines stretch;
            for (const std::string& s : listed)
                if (std::stoi(s.substr(0, 2), nullptr, 16) == b)
                    stretch.push_back(s);
            std::sort(stretch.begin(), stretch.end());
            in_order.insert(in_order.end(), stretch.begin(), stretch.end());
        }
        EXPECT_EQ(listed, in_order);

        // An exact match with the model's minimum, so one superfluous register read anywhere in
        // the scan is enough to fail.
        EXPECT_EQ(count_lines(t, "cfg rd "), scan_model::minimum_reads(*machine, buses));
    }
}

}  // namespace
