// Readable dumps of configuration space: a header record field by field, the
// device list, base-address regions sized live, and raw dwords.
#include <cstdio>

#include <pci>

#include "pci_cfg.h"

namespace {

// %lX takes an unsigned long; the values are 32 bits.
unsigned long ul(u32 v) { return v; }

u8 low8(int v) { return static_cast<u8>(v & 0xFF); }

// Header type: bits 6-0 of the header-type byte.
u32 header_kind(u32 header_type) { return header_type & cfg::header_layout_mask; }

u32 class_key(const PCICFG* cfg)
{
    return static_cast<u32>(cfg->classcode) << 16 | static_cast<u32>(cfg->subclass) << 8 | cfg->progIF;
}

// The name of the first row whose code is `key`, else of the first row whose
// code is `key` with the programming interface taken as 0, else "".
const char* class_name(u32 key)
{
    for (const DEVICE& row : devicelist)
        if (row.code == key)
            return row.name;
    for (const DEVICE& row : devicelist)
        if (row.code == (key & 0xFFFF00))
            return row.name;
    return "";
}

// The record at list position `pos` (1 or less: the first), or none when the
// list holds fewer records.
pci_dev* at_position(int pos)
{
    pci_dev* d = pci_getroot();
    for (int i = 1; d && i < pos; ++i)
        d = d->next;
    return d;
}

// A bridge's I/O window (bits 15-12 from the low registers, the upper 16
// bits from the high ones) and memory window, as the four and the two
// numbers that the range lines print.
struct bridge_windows {
    unsigned io[4];
    unsigned memory[2];
};

bridge_windows windows_of(const PCICFG* cfg)
{
    const auto& b = cfg->type.bridge;
    return {{b.IO_base_high, (b.IO_base_low & 0xF0u) * 256, b.IO_limit_high, (b.IO_limit_low & 0xF0u) * 256 | 0xFFF},
            {b.memory_base_low, b.memory_limit_low | 0xFu}};
}

void view_nonbridge(const PCICFG* cfg)
{
    const auto& n = cfg->type.nonbridge;
    std::printf("Subsystem Vendor ID \t: %04Xh\n", n.subsystem_vendorID);
    std::printf("Subsystem Device ID \t: %04Xh\n", n.subsystem_deviceID);
    const u32 bars[6] = {n.base_address0, n.base_address1, n.base_address2,
                         n.base_address3, n.base_address4, n.base_address5};
    for (int k = 0; k < 6; ++k)
        std::printf("Base Address%d \t\t: %08lXh\n", k, ul(bars[k]));
    std::printf("CardBus      \t\t: %08lX\nExpansionROM  \t\t: %08lX\n", ul(n.CardBus_CIS), ul(n.expansion_ROM));
    std::printf("Minimum Grant  \t\t: %02X\nMaximum Latency  \t: %02X\n", n.min_grant, n.max_latency);
}

void view_bridge(const PCICFG* cfg)
{
    const auto& b = cfg->type.bridge;
    std::printf("Primary Bus \t\t: %02X\n", b.primary_bus);
    std::printf("Secondary Bus    \t: %02X\n", b.secondary_bus);
    std::printf("Subordinate Bus   \t: %02X\n", b.subordinate_bus);
    std::printf("Secondary Latency   \t: %02X\n", b.secondary_latency);
    std::printf("Expansion ROM    \t: %02lX\n", ul(b.expansion_ROM));
    const bridge_windows w = windows_of(cfg);
    std::printf("I/O Range \t\t: [%.4X%.4X] ~ [%.4X%.4X]\n", w.io[0], w.io[1], w.io[2], w.io[3]);
    std::printf("Memory Range  \t\t: [%.4X0000] ~ [%.4XFFFF]\n", w.memory[0], w.memory[1]);
    std::printf("Prefetch Memory Range\t: [%.8lX%.4X0000]~[%.8lX%.4XFFFF]\n", ul(b.prefetch_base_high),
                b.prefetch_base_low, ul(b.prefetch_limit_high), b.prefetch_limit_low | 0xF);
    std::printf("Base Address0  \t\t: %08lXh\n", ul(b.base_address0));
    std::printf("Base Address1  \t\t: %08lXh\n", ul(b.base_address1));
}

void view_cardbus(const PCICFG* cfg)
{
    const auto& c = cfg->type.cardbus;
    std::printf("Subsystem Vendor ID     \t\t: %04X\nSubsystem Device ID   \t\t: %04X\n", c.subsystem_vendorID,
                c.subsystem_deviceID);
    std::printf("PCI Bus        \t\t: %02X\n", c.PCI_bus);
    std::printf("Card Bus       \t\t: %02X\n", c.CardBus_bus);
    std::printf("Subordinate Bus   \t\t: %02X\n", c.subordinate_bus);
    std::printf("Latency Timer   \t\t: %02X clocks\n", c.latency_timer);
    std::printf("Memory Row 0   \t\t: %08lX bytes at %08lX\n", ul(c.memory_limit0), ul(c.memory_base0));
    std::printf("Memory Row 1  \t\t: %08lX bytes at %08lX\n", ul(c.memory_limit1), ul(c.memory_base1));
    std::printf("I/O Range 0    \t\t: %04X ports at %04X\n", c.IOlimit_0low, c.IObase_0low);
    std::printf("I/O Range 1  \t\t: %04X ports at %04X\n", c.IOlimit_1low, c.IObase_1low);
    std::printf("Legacy Mode base address   \t: %08lX\n", ul(c.legacy_baseaddr));
}

// Sizes the register at `where` with the label `k` in front of its line.
void size_bar(const pci_dev* dev, int k)
{
    _region region;
    std::printf("BADR%d ", k);
    determine_region(dev->bus->number, low8(static_cast<int>(dev->devfn)), cfg::bar(k), &region);
}

}  // namespace

int view_sel_device_cs(const PCICFG* cfg)
{
    const u32 key = class_key(cfg);
    std::printf("Vendor ID    \t\t: %04Xh\n", cfg->vendorID);
    std::printf("Device ID     \t\t: %04Xh\n", cfg->deviceID);
    std::printf("Device Class Code  \t: %06lXh\n", ul(key));
    std::printf("Device Type  \t\t: %s\n", class_name(key));
    std::printf("Hardware Revision \t: %Xh\n", cfg->revisionID);
    if (cfg->latency != 0)
        std::printf("Latency Timer  \t\t: %d Clocks\n", cfg->latency);
    else
        std::printf("Latency Timer   \t\t: N/A\n");

    // Interrupt line and pin sit at 0x3C and 0x3D in all three layouts.
    const u8 line = cfg->type.nonbridge.interrupt_line;
    const u8 pin = cfg->type.nonbridge.interrupt_pin;
    if (line >= 1 && line <= 15)
        std::printf("Interrupt Line  \t: IRQ%d\n", line);
    else
        std::printf("Interrupt Line  \t: N/A\n");
    if (pin >= 1 && pin <= 4)
        std::printf("Interrupt Pin \t\t: INT%c#\n", 'A' + pin - 1);
    else
        std::printf("Interrupt Pin \t\t: N/A\n");

    const u32 kind = header_kind(cfg->header_type);
    static const char* const kinds[] = {"Non-Bridge", "PCI-PCI Bridge", "CardBus Bridge"};
    if (kind <= cfg::header_cardbus)
        std::printf("Device Type   \t\t: %s\n", kinds[kind]);
    else
        std::printf("Device Type  \t\t: Other (%Xh)\n", static_cast<unsigned>(kind));
    std::printf("Multi-function Device \t: %s\n", cfg->header_type & cfg::header_multifunction ? "Yes" : "No");

    switch (kind) {
    case cfg::header_normal:
        view_nonbridge(cfg);
        break;
    case cfg::header_bridge:
        view_bridge(cfg);
        break;
    case cfg::header_cardbus:
        view_cardbus(cfg);
        break;
    default:
        std::printf("(Unknown Header format)\n");
        break;
    }
    return 1;
}

int view_device_list()
{
    int count = 0;
    for (const pci_dev* d = pci_getroot(); d; d = d->next) {
        std::printf(" ");
        ++count;
        std::printf("%2d BUS[%.2d] Dev[%.2X] Fun[%.2X] VID[%.4X] DID[%.4X] HD[%.2X] BADR0[%.8lX]\n", count,
                    d->bus->number, d->devfn >> 3, d->devfn & 7, d->vendor, d->device, d->hdr_type,
                    ul(d->base_address[0]));
    }
    return count;
}

// A position past the last record, or an empty list, prints nothing.
void view_device_cs(int d)
{
    if (const pci_dev* dev = at_position(d); dev && dev->cfg)
        view_sel_device_cs(dev->cfg);
}

// Sizing as the PCI Local Bus Specification describes it: save, write all
// ones, read back, restore.  The command register is left alone.  When an
// access fails the size is unknown: the record is left all 0 and the line
// says so; a register whose value could not be read is never written.
int determine_region(int bus, int devfn, int where, struct _region* reg)
{
    *reg = {};
    const u8 where8 = low8(where);
    u32 orig_val = 0;
    u32 tmp_val = 0;
    if (pcibios_read_config_dword(bus, devfn, where8, &orig_val) != 0) {
        std::printf("   \t: Sizing Failed\n");
        return 0;
    }
    const int wrote = pcibios_write_config_dword(bus, devfn, where8, 0xFFFFFFFF);
    const int read_back = pcibios_read_config_dword(bus, devfn, where8, &tmp_val);
    pcibios_write_config_dword(bus, devfn, where8, orig_val);
    if (wrote != 0 || read_back != 0) {
        std::printf("   \t: Sizing Failed\n");
        return 0;
    }

    if (tmp_val & cfg::bar_space_io) {
        reg->is_io = 1;
        reg->base = orig_val & cfg::bar_io_mask;
        reg->size = 0 - (tmp_val & cfg::bar_io_mask);
        std::printf("I/O Mapped     \t: Base[%.8lX] Size[%d]Bytes\n", ul(reg->base), static_cast<int>(reg->size));
    } else if (tmp_val != 0) {
        reg->type = static_cast<u8>((orig_val & cfg::bar_mem_type_mask) >> 1);
        reg->prefetch = (orig_val & cfg::bar_mem_prefetch) ? 1 : 0;
        reg->base = orig_val & cfg::bar_mem_mask;
        reg->size = 0 - (tmp_val & cfg::bar_mem_mask);
        std::printf("Memory Mapped \t: Base[%.8lX] Size[%d]Bytes\n", ul(reg->base), static_cast<int>(reg->size));
    } else {
        std::printf("   \t: Not Used\n");
    }
    return 0;
}

// A position past the last record, or an empty list, prints nothing and
// makes no access.
int view_badr_region(int curr)
{
    const pci_dev* dev = at_position(curr);
    if (!dev)
        return 0;
    switch (header_kind(dev->hdr_type)) {
    case cfg::header_normal:
        std::printf("BUS[%.2d] Dev[%.2X] Fun[%.2X] VID[%.4X] DID[%.4X]\n", dev->bus->number, dev->devfn >> 3,
                    dev->devfn & 7, dev->vendor, dev->device);
        for (int k = 0; k < cfg::bar_count(cfg::header_normal); ++k)
            size_bar(dev, k);
        break;
    case cfg::header_bridge: {
        if (!dev->cfg)
            break;
        const auto& b = dev->cfg->type.bridge;
        const bridge_windows w = windows_of(dev->cfg);
        std::printf("I/O Range  \t\t: [%.4X%.4X] ~ [%.4X%.4X]\n", w.io[0], w.io[1], w.io[2], w.io[3]);
        std::printf("Memory Range \t\t: [%.4X0000] ~ [%.4XFFFF]\n", w.memory[0], w.memory[1]);
        std::printf("Prefetch Memory Range \t: [%.8lX%.4X0000]~[%.8lX%.4XFFFF]\n", ul(b.prefetch_base_high),
                    b.prefetch_base_low & 0xFFF0, ul(b.prefetch_limit_high), b.prefetch_limit_low | 0xF);
        size_bar(dev, 0);
        size_bar(dev, 1);
        break;
    }
    default:
        break;
    }
    return 0;
}

// A dword whose read fails shows "Read Failed" in place of its value.
int DispPCICFG(struct pci_dev* dev, u8 count)
{
    if (!dev)
        return 0;
    const int bus = dev->bus->number;
    const int devfn = low8(static_cast<int>(dev->devfn));
    std::printf("Device Bus[0x%.2X] Dev[0x%.2X] Func[0x%.2X] PCICFG\n", bus, devfn >> 3 & 0x1F, devfn & 7);
    for (int i = 0; i < count / 4; ++i) {
        u32 value = 0;
        if (pcibios_read_config_dword(bus, devfn, static_cast<u8>(4 * i), &value) == 0)
            std::printf("0x%.2X ---  0x%.8lX\n", 4 * i, ul(value));
        else
            std::printf("0x%.2X ---  Read Failed\n", 4 * i);
    }
    return 0;
}
