// Readable dumps of the snapshot library, compared byte for byte through the
// captured standard output: header views of hand-built records, the device
// list, base-address sizing and raw dwords on live simulated functions, and
// the views of the records of real machines' scans.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pci>

#include "device_list.h"
#include "extender_fake.h"
#include "scan_model.h"
#include "sim_bios.h"
#include "station_fixture.h"

namespace {

using builders::cfg;
using builders::json;
using builders::root_function;
using builders::with;
using trace_lines::cfg_read_line;
using trace_lines::cfg_write_line;
using trace_lines::config_writes;
using trace_lines::slot_name;
using trace_lines::lines;

PCICFG header(const cfg& c)
{
    PCICFG h;
    std::memcpy(&h, c.b.data(), sizeof h);
    return h;
}

std::string header_text(const cfg& c)
{
    const PCICFG h = header(c);
    return fake::stdout_of([&] { EXPECT_EQ(view_sel_device_cs(&h), 1); });
}

lines split(const std::string& text)
{
    lines out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at + 1));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The trace of one sizing of the register at `where` of `slot`: read
// `orig`, write all ones, read `back`, write `orig`.
lines sizing_trace(const char* slot, int where, std::uint32_t orig, std::uint32_t back)
{
    return {cfg_read_line(4, slot, where, orig), cfg_write_line(4, slot, where, 0xFFFFFFFF),
            cfg_read_line(4, slot, where, back), cfg_write_line(4, slot, where, orig)};
}

// Function 00:03.0 with six BARs of every kind the station decodes.
const cfg nic = cfg(0x8086, 0x100E, 0x020000)
                    .set(0x10, 0x0000E001, 4)   // I/O, 256 bytes
                    .set(0x14, 0xFEB00000, 4)   // memory, 32-bit, 4 KB
                    .set(0x18, 0xFEA00008, 4)   // memory, prefetchable, 1 MB
                    .set(0x1C, 0xD000000C, 4)   // memory, 64-bit prefetchable, 256 MB: the low half
                    .set(0x20, 0x00000000, 4)   // its high half
                    .set(0x24, 0x00000000, 4);  // not implemented
const json nic_bars = {256, 4096, 0x100000, 0x10000000, 1, 0};

// Bridge 00:04.0 with its windows and one 2 GB memory BAR.
const cfg p2p = cfg(0x8086, 0x244E, 0x060401, 0x01)
                    .set(0x10, 0x80000000, 4)
                    .buses(0, 1, 3)
                    .set(0x1C, 0xE1)
                    .set(0x1D, 0xF1)
                    .set(0x20, 0xFE00, 2)
                    .set(0x22, 0xFEF0, 2)
                    .set(0x24, 0xD001, 2)
                    .set(0x26, 0xDFF1, 2)
                    .set(0x2C, 0x00000001, 4)
                    .set(0x32, 0x0002, 2);
const json p2p_bars = {0x80000000u, 0};

const cfg cardbus = cfg(0x104C, 0xAC56, 0x060700, 0x02);

class dumps : public builders::station_test, protected device_list {
protected:
    void SetUp() override { use(json::object()); }

    // Makes a station of the functions 00:03.0 (nic), 00:04.0 (p2p) and
    // 00:05.0 (cardbus) and `faults` the machine.
    void use_station(const json& faults = json::array())
    {
        use({{"root",
              {with(root_function(0, 3, 0, nic), {{"bars", nic_bars}}),
               with(root_function(0, 4, 0, p2p), {{"bars", p2p_bars}}),
               with(root_function(0, 5, 0, cardbus), {{"bars", {4096}}})}},
             {"faults", faults}});
    }
    std::uint32_t live(std::uint8_t devfn, std::uint8_t where)
    {
        return raw_bios_read(*machine, 4, 0, devfn, where).value;
    }
};

// --- Header views ----------------------------------------------------------

TEST_F(dumps, header_of_each_type)
{
    struct view_case {
        const char* what;
        cfg c;
        std::string text;
    };
    const view_case cases[] = {
        {"non-bridge",
         cfg(0x8086, 0x100E, 0x020000)
             .set(0x08, 0x02)
             .set(0x0D, 0x40)
             .set(0x10, 0xFEBC0000, 4)
             .set(0x18, 0x0000C001, 4)
             .set(0x24, 0x12345678, 4)
             .set(0x28, 0x00000001, 4)
             .set(0x2C, 0x8086, 2)
             .set(0x2E, 0x001E, 2)
             .set(0x30, 0xFEB00000, 4)
             .set(0x3C, 11)
             .set(0x3D, 1)
             .set(0x3E, 0xFF),
         "Vendor ID    \t\t: 8086h\n"
         "Device ID     \t\t: 100Eh\n"
         "Device Class Code  \t: 020000h\n"
         "Device Type  \t\t: Ethernet Controller\n"
         "Hardware Revision \t: 2h\n"
         "Latency Timer  \t\t: 64 Clocks\n"
         "Interrupt Line  \t: IRQ11\n"
         "Interrupt Pin \t\t: INTA#\n"
         "Device Type   \t\t: Non-Bridge\n"
         "Multi-function Device \t: No\n"
         "Subsystem Vendor ID \t: 8086h\n"
         "Subsystem Device ID \t: 001Eh\n"
         "Base Address0 \t\t: FEBC0000h\n"
         "Base Address1 \t\t: 00000000h\n"
         "Base Address2 \t\t: 0000C001h\n"
         "Base Address3 \t\t: 00000000h\n"
         "Base Address4 \t\t: 00000000h\n"
         "Base Address5 \t\t: 12345678h\n"
         "CardBus      \t\t: 00000001\n"
         "ExpansionROM  \t\t: FEB00000\n"
         "Minimum Grant  \t\t: FF\n"
         "Maximum Latency  \t: 00\n"},
        {"PCI-to-PCI bridge, multi-function, prefetch base unmasked",
         cfg(p2p).set(0x08, 0xD9).set(0x0E, 0x81).set(0x1B, 0x20).set(0x38, 0x000C0001, 4).set(0x3C, 0xFF),
         "Vendor ID    \t\t: 8086h\n"
         "Device ID     \t\t: 244Eh\n"
         "Device Class Code  \t: 060401h\n"
         "Device Type  \t\t: PCI-PCI Brigde\n"
         "Hardware Revision \t: D9h\n"
         "Latency Timer   \t\t: N/A\n"
         "Interrupt Line  \t: N/A\n"
         "Interrupt Pin \t\t: N/A\n"
         "Device Type   \t\t: PCI-PCI Bridge\n"
         "Multi-function Device \t: Yes\n"
         "Primary Bus \t\t: 00\n"
         "Secondary Bus    \t: 01\n"
         "Subordinate Bus   \t: 03\n"
         "Secondary Latency   \t: 20\n"
         "Expansion ROM    \t: C0001\n"
         "I/O Range \t\t: [0000E000] ~ [0002FFFF]\n"
         "Memory Range  \t\t: [FE000000] ~ [FEFFFFFF]\n"
         "Prefetch Memory Range\t: [00000000D0010000]~[00000001DFFFFFFF]\n"
         "Base Address0  \t\t: 80000000h\n"
         "Base Address1  \t\t: 00000000h\n"},
        {"CardBus bridge",
         cfg(cardbus)
             .set(0x0D, 0xA8)
             .set(0x18, 0x02)
             .set(0x19, 0x03)
             .set(0x1A, 0x06)
             .set(0x1B, 0xB0)
             .set(0x1C, 0x20000000, 4)
             .set(0x20, 0x203FF000, 4)
             .set(0x24, 0x20400000, 4)
             .set(0x28, 0x207FF000, 4)
             .set(0x2C, 0x00011000, 4)
             .set(0x30, 0x000110FC, 4)
             .set(0x34, 0x1400, 2)
             .set(0x38, 0x14FC, 2)
             .set(0x3C, 15)
             .set(0x3D, 4)
             .set(0x40, 0x1028, 2)
             .set(0x42, 0x0123, 2)
             .set(0x44, 0x000003E0, 4),
         "Vendor ID    \t\t: 104Ch\n"
         "Device ID     \t\t: AC56h\n"
         "Device Class Code  \t: 060700h\n"
         "Device Type  \t\t: CardBus Brigde\n"
         "Hardware Revision \t: 0h\n"
         "Latency Timer  \t\t: 168 Clocks\n"
         "Interrupt Line  \t: IRQ15\n"
         "Interrupt Pin \t\t: INTD#\n"
         "Device Type   \t\t: CardBus Bridge\n"
         "Multi-function Device \t: No\n"
         "Subsystem Vendor ID     \t\t: 1028\n"
         "Subsystem Device ID   \t\t: 0123\n"
         "PCI Bus        \t\t: 02\n"
         "Card Bus       \t\t: 03\n"
         "Subordinate Bus   \t\t: 06\n"
         "Latency Timer   \t\t: B0 clocks\n"
         "Memory Row 0   \t\t: 203FF000 bytes at 20000000\n"
         "Memory Row 1  \t\t: 207FF000 bytes at 20400000\n"
         "I/O Range 0    \t\t: 10FC ports at 1000\n"
         "I/O Range 1  \t\t: 14FC ports at 1400\n"
         "Legacy Mode base address   \t: 000003E0\n"},
        {"header type 3, multi-function, unnamed class",
         cfg(0x1234, 0x5678, 0x0D0000, 0x83).set(0x08, 0xAB),
         "Vendor ID    \t\t: 1234h\n"
         "Device ID     \t\t: 5678h\n"
         "Device Class Code  \t: 0D0000h\n"
         "Device Type  \t\t: \n"
         "Hardware Revision \t: ABh\n"
         "Latency Timer   \t\t: N/A\n"
         "Interrupt Line  \t: N/A\n"
         "Interrupt Pin \t\t: N/A\n"
         "Device Type  \t\t: Other (3h)\n"
         "Multi-function Device \t: Yes\n"
         "(Unknown Header format)\n"},
    };
    for (const view_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(header_text(c.c), c.text);
    }
    EXPECT_EQ(trace(), lines{});
}

TEST_F(dumps, class_names)
{
    struct name_case {
        std::uint32_t code;
        const char* name;
    };
    const name_case cases[] = {
        {0x000000, "Reserved"},
        {0x00FF00, "None"},
        {0x02FF00, "None"},
        {0x0C0310, "USB Controller"},           // second pass
        {0x0C0000, "Firewire Bus Controller"},  // the first of two rows
        {0x030001, "VESA SVGA Controller"},     // exact row before the interface-0 row
        {0x030002, "VGA Controller"},
        {0x080002, "Generic 8259 PIC"},
        {0x080003, "EISA PIC"},
        {0x060400, "PCI-PCI Brigde"},
        {0x060480, "PCI-PCI Brigde"},
        {0x070102, "ECP-1.0 Compliant Port"},
        {0x090101, "Digitizer (Pen)"},
        {0x0B4001, "Coprocessor"},
        {0x0C8000, "Other Bus Controller"},
        {0x0CFF00, "None"},
        {0x0C0100, ""},
        {0x0D0000, ""},
        {0xFF0000, ""},
        {0x00FF01, "None"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(header_text(cfg(0, 0, c.code)))[3], std::string("Device Type  \t\t: ") + c.name + "\n");
    }
    for (const DEVICE& row : devicelist)
        EXPECT_EQ(header_text(cfg(0, 0, row.code)).find("ACCESS.bus"), std::string::npos);
}

// The whole table, row by row, and the name that each row's code prints: the
// first row of that code.
TEST_F(dumps, class_name_table)
{
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0x000000, "Reserved"}, {0x00FF00, "None"}, {0x010000, "SCSI Controller"}, {0x010100, "IDE Controller"},
        {0x010200, "FDD Controller"}, {0x010300, "IPI Controller"}, {0x010400, "RAID Controller"},
        {0x018000, "Other Mass Storage Controller"}, {0x01FF00, "None"}, {0x020000, "Ethernet Controller"},
        {0x020100, "Token Ring Controller"}, {0x020200, "FDDI Controller"}, {0x020300, "ATM Controller"},
        {0x028000, "Other Network Interface Controller"}, {0x02FF00, "None"}, {0x030000, "VGA Controller"},
        {0x030001, "VESA SVGA Controller"}, {0x030100, "XGA Controller"}, {0x038000, "Other Display Controller"},
        {0x03FF00, "None"}, {0x040000, "Multimedia Video Controller"}, {0x040100, "Audio Controller"},
        {0x048000, "Other Multimedia Controller"}, {0x04FF00, "None"}, {0x050000, "RAM Controller"},
        {0x050100, "FLASH Memory Controller"}, {0x058000, "Other Memory Controller"}, {0x05FF00, "None"},
        {0x060000, "Host Processor Bridge"}, {0x060100, "PCI-ISA Brigde"}, {0x060200, "PCI-EISA Brigde"},
        {0x060300, "PCI-MCA Brigde"}, {0x060400, "PCI-PCI Brigde"}, {0x060500, "PCI-PCMCIA Brigde"},
        {0x060600, "NuBus Brigde"}, {0x060700, "CardBus Brigde"}, {0x068000, "Other Bridge Device"}, {0x06FF00, "None"},
        {0x070000, "XT Compatible RS-232 Device"}, {0x070001, "16450 Compatible RS-232 Device"},
        {0x070002, "16550 Compatible RS-232 Device"}, {0x070100, "AT Compatible Parallel Port"},
        {0x070101, "Model-30 Bidirectional Port"}, {0x070102, "ECP-1.0 Compliant Port"},
        {0x078000, "Other Communication Device"}, {0x07FF00, "None"}, {0x080000, "Generic 8259 PIC"},
        {0x080001, "ISA PIC"}, {0x080003, "EISA PIC"}, {0x080100, "Generic DMA Controller"},
        {0x080101, "ISA DMA Controller"}, {0x080102, "EISA DMA Controller"}, {0x080200, "Generic System Timer"},
        {0x080201, "ISA System Timer"}, {0x080202, "EISA System Timer"}, {0x080300, "Generic Real Time Clock"},
        {0x080301, "ISA Real Time Clock"}, {0x088000, "Other System Peripheral"}, {0x08FF00, "None"},
        {0x090000, "Keyboard Controller"}, {0x090001, "Keyboard Controller"}, {0x090100, "Digitizer (Pen)"},
        {0x090101, "Digitizer (Pen)"}, {0x090200, "Mouse Controller"}, {0x090201, "Mouse Controller"},
        {0x098000, "Other Input Controller"}, {0x09FF00, "None"}, {0x0A0000, "Generic Docking Station"},
        {0x0A0001, "Generic Docking Station"}, {0x0A8000, "Other Docking Station"}, {0x0AFF00, "None"},
        {0x0B0000, "386 based Processor"}, {0x0B0001, "386 based Processor"}, {0x0B0100, "486 based Processor"},
        {0x0B0101, "486 based Processor"}, {0x0B0200, "Pentium based Processor"}, {0x0B0201, "Pentium based Processor"},
        {0x0B0300, "P6 based Processor"}, {0x0B0301, "P6 based Processor"}, {0x0B1000, "Alpha based Processor"},
        {0x0B1001, "Alpha based Processor"}, {0x0B4000, "Coprocessor"}, {0x0B4001, "Coprocessor"},
        {0x0B8000, "Other Processor"}, {0x0BFF00, "None"}, {0x0C0000, "Firewire Bus Controller"},
        {0x0C0000, "ACCESS.bus Controller"}, {0x0C0200, "SSA Controller"}, {0x0C0300, "USB Controller"},
        {0x0C0400, "Fibre Channel Device"}, {0x0C0500, "SMBus Controller"}, {0x0C8000, "Other Bus Controller"},
        {0x0CFF00, "None"},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(devicelist_rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const auto [code, name] = rows[i];
        EXPECT_EQ(devicelist[i].code, code);
        EXPECT_STREQ(devicelist[i].name, name);
        const char* first = name;
        for (std::size_t j = 0; j < i; ++j)
            if (rows[j].first == code) {
                first = rows[j].second;
                break;
            }
        EXPECT_EQ(split(header_text(cfg(0, 0, code)))[3], std::string("Device Type  \t\t: ") + first + "\n");
    }
}

TEST_F(dumps, header_type_lines)
{
    struct type_case {
        std::uint8_t header_type;
        const char* kind;
        const char* multi;
    };
    const type_case cases[] = {
        {0x00, "Device Type   \t\t: Non-Bridge\n", "No"},
        {0x80, "Device Type   \t\t: Non-Bridge\n", "Yes"},
        {0x01, "Device Type   \t\t: PCI-PCI Bridge\n", "No"},
        {0x02, "Device Type   \t\t: CardBus Bridge\n", "No"},
        {0x03, "Device Type  \t\t: Other (3h)\n", "No"},
        {0x0A, "Device Type  \t\t: Other (Ah)\n", "No"},
        {0x7F, "Device Type  \t\t: Other (7Fh)\n", "No"},
        {0xFF, "Device Type  \t\t: Other (7Fh)\n", "Yes"},
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(int(c.header_type));
        const lines text = split(header_text(cfg(0, 0, 0, c.header_type)));
        ASSERT_GE(text.size(), 10u);
        EXPECT_EQ(text[8], c.kind);
        EXPECT_EQ(text[9], std::string("Multi-function Device \t: ") + c.multi + "\n");
        if ((c.header_type & 0x7F) > 2) {
            EXPECT_EQ(text.back(), "(Unknown Header format)\n");
        }
    }
}

TEST_F(dumps, latency_and_interrupt_lines)
{
    struct line_case {
        int offset;
        int value;
        const char* line;
    };
    const line_case cases[] = {
        {0x0D, 0, "Latency Timer   \t\t: N/A\n"},        {0x0D, 1, "Latency Timer  \t\t: 1 Clocks\n"},
        {0x0D, 32, "Latency Timer  \t\t: 32 Clocks\n"},  {0x0D, 255, "Latency Timer  \t\t: 255 Clocks\n"},
        {0x3C, 0, "Interrupt Line  \t: N/A\n"},         {0x3C, 1, "Interrupt Line  \t: IRQ1\n"},
        {0x3C, 15, "Interrupt Line  \t: IRQ15\n"},      {0x3C, 16, "Interrupt Line  \t: N/A\n"},
        {0x3C, 255, "Interrupt Line  \t: N/A\n"},       {0x3D, 0, "Interrupt Pin \t\t: N/A\n"},
        {0x3D, 1, "Interrupt Pin \t\t: INTA#\n"},        {0x3D, 4, "Interrupt Pin \t\t: INTD#\n"},
        {0x3D, 5, "Interrupt Pin \t\t: N/A\n"},          {0x3D, 255, "Interrupt Pin \t\t: N/A\n"},
    };
    for (const std::uint8_t type : {0x00, 0x01, 0x02}) {
        for (const line_case& c : cases) {
            SCOPED_TRACE(c.line);
            const int index = c.offset == 0x0D ? 5 : c.offset == 0x3C ? 6 : 7;
            const cfg h = cfg(0, 0, 0, type).set(c.offset, static_cast<std::uint32_t>(c.value));
            EXPECT_EQ(split(header_text(h))[static_cast<std::size_t>(index)], c.line) << int(type);
        }
    }
}

// --- Device list ------------------------------------------------------------

TEST_F(dumps, device_list_lines)
{
    EXPECT_EQ(fake::stdout_of([] { EXPECT_EQ(view_device_list(), 0); }), "");

    add(0, 0x00, header(cfg(0x8086, 0x7190, 0x060000)));
    add(0, 0xF3, header(cfg(0x8086, 0x244E, 0x060400, 0x81).set(0x10, 0xFEB00000, 4)));
    add(12, 0x21, header(cfg(0x10EC, 0x8139, 0x020000).set(0x10, 0x0000E001, 4)));
    EXPECT_EQ(fake::stdout_of([] { EXPECT_EQ(view_device_list(), 3); }),
              "  1 BUS[00] Dev[00] Fun[00] VID[8086] DID[7190] HD[00] BADR0[00000000]\n"
              "  2 BUS[00] Dev[1E] Fun[03] VID[8086] DID[244E] HD[81] BADR0[FEB00000]\n"
              "  3 BUS[12] Dev[04] Fun[01] VID[10EC] DID[8139] HD[00] BADR0[0000E001]\n");
    EXPECT_EQ(trace(), lines{});
}

// A position of 1 or less is the first record; past the last, nothing.
TEST_F(dumps, device_by_list_position)
{
    EXPECT_EQ(fake::stdout_of([] { view_device_cs(1); }), "");
    const cfg records[] = {cfg(0x1111, 1, 0x020000), cfg(0x2222, 2, 0x030000), cfg(0x3333, 3, 0x0C0300, 0x01)};
    for (u32 i = 0; i < 3; ++i)
        add(0, 8 * (i + 1), header(records[i]));
    const std::pair<int, int> cases[] = {{-7, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, -1}, {100, -1}};
    for (const auto& [position, record] : cases) {
        const std::string expected = record < 0 ? "" : header_text(records[record]);
        EXPECT_EQ(fake::stdout_of([p = position] { view_device_cs(p); }), expected) << position;
    }
    EXPECT_EQ(trace(), lines{});
}

// --- Live sizing --------------------------------------------------------------

TEST_F(dumps, region_of_each_register_kind)
{
    use_station();
    struct region_case {
        std::uint8_t devfn;
        std::uint8_t where;
        std::string line;
        _region region;
        lines trace;
    };
    const region_case cases[] = {
        {0x18, 0x10, "I/O Mapped     \t: Base[0000E000] Size[256]Bytes\n", {1, 0, 0, 0xE000, 256},
         sizing_trace("00:03.0", 0x10, 0x0000E001, 0xFFFFFF01)},
        {0x18, 0x14, "Memory Mapped \t: Base[FEB00000] Size[4096]Bytes\n", {0, 0, 0, 0xFEB00000, 4096},
         sizing_trace("00:03.0", 0x14, 0xFEB00000, 0xFFFFF000)},
        {0x18, 0x18, "Memory Mapped \t: Base[FEA00000] Size[1048576]Bytes\n", {0, 0, 1, 0xFEA00000, 0x100000},
         sizing_trace("00:03.0", 0x18, 0xFEA00008, 0xFFF00008)},
        {0x18, 0x1C, "Memory Mapped \t: Base[D0000000] Size[268435456]Bytes\n", {0, 2, 1, 0xD0000000, 0x10000000},
         sizing_trace("00:03.0", 0x1C, 0xD000000C, 0xF000000C)},
        // The high half of a 64-bit register is sized as a register of its
        // own: all ones read back, bit 0 set.
        {0x18, 0x20, "I/O Mapped     \t: Base[00000000] Size[4]Bytes\n", {1, 0, 0, 0, 4},
         sizing_trace("00:03.0", 0x20, 0x00000000, 0xFFFFFFFF)},
        {0x18, 0x24, "   \t: Not Used\n", {0, 0, 0, 0, 0}, sizing_trace("00:03.0", 0x24, 0x00000000, 0x00000000)},
        // The size of a 2 GB register prints as a signed number.
        {0x20, 0x10, "Memory Mapped \t: Base[80000000] Size[-2147483648]Bytes\n", {0, 0, 0, 0x80000000, 0x80000000},
         sizing_trace("00:04.0", 0x10, 0x80000000, 0x80000000)},
    };
    for (const region_case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::uint32_t before = live(c.devfn, c.where);
        _region reg{9, 9, 9, 9, 9};
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(determine_region(0, c.devfn, c.where, &reg), 0); }), c.line);
        EXPECT_EQ(reg.is_io, c.region.is_io);
        EXPECT_EQ(reg.type, c.region.type);
        EXPECT_EQ(reg.prefetch, c.region.prefetch);
        EXPECT_EQ(reg.base, c.region.base);
        EXPECT_EQ(reg.size, c.region.size);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(live(c.devfn, c.where), before);
    }
}

// A failed access leaves the size unknown; a value that was not read is
// never written.
TEST_F(dumps, region_when_an_access_fails)
{
    const json fail = {{"bus", 0}, {"dev", 3}, {"offset", "0x14"}, {"status", "0x87"}, {"times", 1}};
    const std::string read_ok = cfg_read_line(4, "00:03.0", 0x14, 0xFEB00000);
    const std::string read_failed = cfg_read_line(4, "00:03.0", 0x14, 0, 0x87);
    const std::string restore = cfg_write_line(4, "00:03.0", 0x14, 0xFEB00000);
    struct failure_case {
        const char* what;
        json fault;
        lines trace;
    };
    const failure_case cases[] = {
        {"first read", with(fail, {{"op", "read"}, {"nth", 1}}), {read_failed}},
        {"read-back", with(fail, {{"op", "read"}, {"nth", 2}}),
         {read_ok, cfg_write_line(4, "00:03.0", 0x14, 0xFFFFFFFF), read_failed, restore}},
        {"all-ones write", with(fail, {{"op", "write"}, {"nth", 1}}),
         {read_ok, cfg_write_line(4, "00:03.0", 0x14, 0xFFFFFFFF, 0x87), read_ok, restore}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        use_station(json::array({c.fault}));
        _region reg{9, 9, 9, 9, 9};
        EXPECT_EQ(fake::stdout_of([&] { determine_region(0, 0x18, 0x14, &reg); }), "   \t: Sizing Failed\n");
        EXPECT_EQ(reg.is_io + reg.type + reg.prefetch + reg.base + reg.size, 0u);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(live(0x18, 0x14), 0xFEB00000u);
    }
}

TEST_F(dumps, regions_of_a_record)
{
    use_station();
    add(0, 0x18, header(nic));
    add(0, 0x20, header(p2p));
    add(0, 0x28, header(cardbus));
    struct record_case {
        int position;
        std::string text;
        std::size_t accesses;
    };
    const record_case cases[] = {
        {1,
         "BUS[00] Dev[03] Fun[00] VID[8086] DID[100E]\n"
         "BADR0 I/O Mapped     \t: Base[0000E000] Size[256]Bytes\n"
         "BADR1 Memory Mapped \t: Base[FEB00000] Size[4096]Bytes\n"
         "BADR2 Memory Mapped \t: Base[FEA00000] Size[1048576]Bytes\n"
         "BADR3 Memory Mapped \t: Base[D0000000] Size[268435456]Bytes\n"
         "BADR4 I/O Mapped     \t: Base[00000000] Size[4]Bytes\n"
         "BADR5    \t: Not Used\n",
         24},
        // The windows come from the scan snapshot; the prefetch base loses
        // its type bits here but not in the header view.
        {2,
         "I/O Range  \t\t: [0000E000] ~ [0002FFFF]\n"
         "Memory Range \t\t: [FE000000] ~ [FEFFFFFF]\n"
         "Prefetch Memory Range \t: [00000000D0000000]~[00000001DFFFFFFF]\n"
         "BADR0 Memory Mapped \t: Base[80000000] Size[-2147483648]Bytes\n"
         "BADR1    \t: Not Used\n",
         8},
        {3, "", 0},
        {4, "", 0},
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(view_badr_region(c.position), 0); }), c.text);
        EXPECT_EQ(trace().size(), c.accesses);
    }
    EXPECT_EQ(live(0x18, 0x10), 0x0000E001u);
    EXPECT_EQ(live(0x20, 0x10), 0x80000000u);
}

TEST_F(dumps, regions_of_an_empty_list)
{
    EXPECT_EQ(fake::stdout_of([] { EXPECT_EQ(view_badr_region(1), 0); }), "");
    EXPECT_EQ(trace(), lines{});
}

// --- Raw dwords ---------------------------------------------------------------

TEST_F(dumps, live_dwords)
{
    use_station(json::array({{{"op", "read"}, {"dev", 3}, {"offset", "0x08"}, {"status", "0x87"}, {"nth", 2}, {"times", 1}}}));
    pci_dev* dev = add(0, 0x18, header(nic));
    const std::string head = "Device Bus[0x00] Dev[0x03] Func[0x00] PCICFG\n";
    const std::string first = "0x00 ---  0x100E8086\n0x04 ---  0x00000000\n0x08 ---  0x02000000\n";
    const std::string first_four = first + "0x0C ---  0x00000000\n";
    struct dword_case {
        u8 count;
        std::string text;
    };
    const dword_case cases[] = {
        {16, head + first_four},
        {3, head},
        {0, head},
        {19, head + "0x00 ---  0x100E8086\n0x04 ---  0x00000000\n0x08 ---  Read Failed\n0x0C ---  0x00000000\n"},
    };
    for (const dword_case& c : cases) {
        SCOPED_TRACE(int(c.count));
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(DispPCICFG(dev, c.count), 0); }), c.text);
    }
    trace();

    const lines all = split(fake::stdout_of([&] { DispPCICFG(dev, 255); }));
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all[1], "0x00 ---  0x100E8086\n");
    EXPECT_EQ(all[5], "0x10 ---  0x0000E001\n");
    EXPECT_EQ(all[63], "0xF8 ---  0x00000000\n");
    const lines t = trace();
    ASSERT_EQ(t.size(), 63u);
    EXPECT_EQ(t.back(), "cfg rd 4 00:03.0 f8 st=00 cf=0 v=00000000");

    EXPECT_EQ(fake::stdout_of([] { EXPECT_EQ(DispPCICFG(nullptr, 255), 0); }), "");
    EXPECT_EQ(trace(), lines{});
}

// --- Records of real machines' scans --------------------------------------------

// The 256 bytes a function of the station holds, read directly (untraced).
cfg live_bytes(platform::backend& machine, const pci_dev* d)
{
    cfg c;
    for (int where = 0; where < 256; where += 4)
        c.set(where, raw_bios_read(machine, 4, d->bus->number, static_cast<std::uint8_t>(d->devfn),
                                   static_cast<std::uint8_t>(where))
                         .value,
              4);
    return c;
}

// The views of every record of the scan of an lspci dump show the dump's
// bytes: the device list, each record's header view, its live dwords; the
// sizing of its registers leaves the dump's bytes as they were.
TEST_F(dumps, views_of_the_records_of_real_machines)
{
    // The scan tests see that there are dumps.
    for (const std::filesystem::path& file : scan_model::real_dumps()) {
        SCOPED_TRACE(file.filename().string());
        scan_model::reset();
        if (!use({{"lspci", file.string()}}))
            continue;
        fake::stdout_of([] { pci_init(); });
        std::vector<pci_dev*> records;
        for (pci_dev* d = pci_devices; d; d = d->next)
            records.push_back(d);
        ASSERT_GE(records.size(), 5u);
        std::vector<cfg> dump;
        for (const pci_dev* d : records)
            dump.push_back(live_bytes(*machine, d));
        trace();

        std::string list;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const pci_dev* d = records[i];
            char line[128];
            std::snprintf(line, sizeof line,
                          " %2zu BUS[%.2d] Dev[%.2X] Fun[%.2X] VID[%.4X] DID[%.4X] HD[%.2X] BADR0[%.8X]\n", i + 1,
                          d->bus->number, d->devfn >> 3, d->devfn & 7, dump[i].get(0x00, 2), dump[i].get(0x02, 2),
                          dump[i].get(0x0E), d->base_address[0]);
            list += line;
        }
        EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(view_device_list(), static_cast<int>(records.size())); }), list);

        for (std::size_t i = 0; i < records.size(); ++i) {
            pci_dev* d = records[i];
            const int position = static_cast<int>(i + 1);
            SCOPED_TRACE(slot_name(d->bus->number, static_cast<int>(d->devfn >> 3), static_cast<int>(d->devfn & 7)));
            EXPECT_EQ(fake::stdout_of([&] { view_device_cs(position); }), header_text(dump[i]));

            std::string dwords;
            char line[64];
            std::snprintf(line, sizeof line, "Device Bus[0x%.2X] Dev[0x%.2X] Func[0x%.2X] PCICFG\n", d->bus->number,
                          d->devfn >> 3, d->devfn & 7);
            dwords += line;
            for (int where = 0; where < 252; where += 4) {
                std::snprintf(line, sizeof line, "0x%.2X ---  0x%.8X\n", where, dump[i].get(where, 4));
                dwords += line;
            }
            EXPECT_EQ(fake::stdout_of([&] { EXPECT_EQ(DispPCICFG(d, 255), 0); }), dwords);
            EXPECT_EQ(config_writes(trace()), 0u);

            // Sizing: one line a register after the record's line (header
            // type 0) or its three window lines (type 1), and every register
            // written back as the dump holds it.
            const lines sized = split(fake::stdout_of([&] { EXPECT_EQ(view_badr_region(position), 0); }));
            const int kind = d->hdr_type & 0x7F;
            const std::size_t bars = kind == 0 ? 6 : kind == 1 ? 2 : 0;
            const std::size_t before = kind == 0 ? 1 : kind == 1 ? 3 : 0;
            ASSERT_EQ(sized.size(), before + bars);
            if (kind == 0) {
                char head[64];
                std::snprintf(head, sizeof head, "BUS[%.2d] Dev[%.2X] Fun[%.2X] VID[%.4X] DID[%.4X]\n", d->bus->number,
                              d->devfn >> 3, d->devfn & 7, dump[i].get(0x00, 2), dump[i].get(0x02, 2));
                EXPECT_EQ(sized[0], head);
            }
            for (std::size_t k = 0; k < bars; ++k)
                EXPECT_EQ(sized[before + k].rfind("BADR" + std::to_string(k) + " ", 0), 0u) << sized[before + k];
            EXPECT_EQ(config_writes(trace()), 2 * bars);
            EXPECT_EQ(live_bytes(*machine, d).b, dump[i].b);
        }
        scan_model::reset();
    }
}

}  // namespace
