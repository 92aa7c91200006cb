// Bus scan: bus 0 and, recursively, the bus behind every PCI-to-PCI bridge
// found, read into device records with a configuration snapshot each and a
// tree of bus records.  The scan only reads configuration space.
#include <bitset>
#include <cstdio>

#include <pci>

#include "pci_cfg.h"
#include "pcibus_private.h"
#include "platform.h"

namespace {

constexpr unsigned last_devfn = 254;  // device 31 function 7 is never read

// What one scan from the top keeps while it recurses: the buses on the
// recursion path (a bridge back to one of them would loop), the buses
// scanned so far, and how many scans went to a bus scanned before.  A bus
// that two bridges claim is scanned once for each, but repeats are capped:
// two bridges on every bus, both to the next bus, would otherwise double the
// work at every bus.
struct scan_state {
    std::bitset<256> on_path;
    std::bitset<256> scanned;
    unsigned repeats = 0;
};
constexpr unsigned max_repeats = 256;

bool may_scan(const scan_state& state, u8 number)
{
    return !state.on_path[number] && (!state.scanned[number] || state.repeats < max_repeats);
}

// Host and expander bridges that report the PCI-to-PCI bridge class: the
// bus behind them is not scanned from here.
struct bridge_id {
    u16 vendor, device;
};
constexpr bridge_id unscanned_bridges[] = {
    {0x1166, 0x0008}, {0x1166, 0x0009}, {0x1166, 0x0011}, {0x0E11, 0x6010}, {0x8086, 0x84CA}, {0x8086, 0x84CB},
};

bool is_unscanned_bridge(const pci_dev* dev)
{
    for (const bridge_id& id : unscanned_bridges)
        if (dev->vendor == id.vendor && dev->device == id.device)
            return true;
    return false;
}

bool is_rejected_id(u32 dword0)
{
    return dword0 == 0xFFFFFFFF || dword0 == 0x00000000 || dword0 == 0x0000FFFF || dword0 == 0xFFFF0000;
}

// The reads made after the scan snapshot are not status-checked one by one:
// a read that fails gives what the snapshot holds at that offset (0 where
// the snapshot itself stopped).
u32 snapshot_dword(const pci_dev* dev, int where) { return dev->cfgbuf[(where & 0xFC) / 4]; }
u8 snapshot_byte(const pci_dev* dev, int where)
{
    return static_cast<u8>(snapshot_dword(dev, where) >> 8 * (where & 3));
}

u32 read_dword(pci_dev* dev, int where)
{
    u32 v = snapshot_dword(dev, where);
    pci_read_config_dword(dev, where, &v);
    return v;
}

u8 read_byte(pci_dev* dev, int where)
{
    u8 v = snapshot_byte(dev, where);
    pci_read_config_byte(dev, where, &v);
    return v;
}

// An expansion ROM register that reads all ones is taken as none.
u32 read_rom(pci_dev* dev, int where)
{
    const u32 v = read_dword(dev, where);
    return v == 0xFFFFFFFF ? 0 : v;
}

// A record that enters no list gives its memory back.
void discard(pci_dev* dev)
{
    platform::release(dev->cfg);
    platform::release(dev);
}

void link_device(pci_dev* dev, pci_dev**& chain_end)
{
    if (pci_reverse) {
        dev->next = pci_devices;
        pci_devices = dev;
    } else {
        *pci_last_dev_p = dev;
        pci_last_dev_p = &dev->next;
    }
    *chain_end = dev;
    chain_end = &dev->sibling;
}

// Reads one function that answered with `dword0` into a new record; none
// when it cannot be had or does not fit its header type.
pci_dev* read_function(pci_bus* bus, unsigned devfn, u8 header, u32 dword0)
{
    auto* dev = static_cast<pci_dev*>(platform::alloc(sizeof(pci_dev), platform::tag::pci_dev));
    if (!dev) {
        std::fputs("pci: out of memory.\n", stdout);
        return nullptr;
    }
    dev->bus = bus;
    dev->devfn = devfn;
    dev->vendor = static_cast<u16>(dword0 & 0xFFFF);
    dev->device = static_cast<u16>(dword0 >> 16);
    dev->restore_type = 1;

    auto* block = static_cast<PCICFG*>(platform::alloc(sizeof(PCICFG), platform::tag::snapshot_block));
    if (!block) {
        std::fputs("pci: out of memory.\n", stdout);
        platform::release(dev);
        return nullptr;
    }
    // The snapshot stops at the first read that fails; the rest stays zero.
    u32* words = reinterpret_cast<u32*>(block);
    for (int i = 0; i < 64; ++i) {
        u32 v = 0;
        if (pci_read_config_dword(dev, 4 * i, &v) != 0)
            break;
        words[i] = v;
        dev->cfgbuf[i] = v;
    }
    dev->cfg = block;

    dev->master = (read_byte(dev, cfg::command) & cfg::command_master) != 0;
    dev->class_code = cfg::class_of(read_dword(dev, cfg::class_rev));
    dev->hdr_type = header;

    const u32 cls = cfg::device_class_of(dev->class_code);
    switch (header & cfg::header_layout_mask) {
    case cfg::header_normal:
        if (cfg::is_pci_bridge(dev->class_code))
            break;
        dev->irq = read_byte(dev, cfg::interrupt_pin);
        if (dev->irq)
            dev->irq = read_byte(dev, cfg::interrupt_line);
        pci_read_bases(dev, cfg::bar_count(cfg::header_normal));
        dev->rom_address = read_rom(dev, cfg::rom_address);
        return dev;
    case cfg::header_bridge:
        if (!cfg::is_pci_bridge(dev->class_code))
            break;
        pci_read_bases(dev, cfg::bar_count(cfg::header_bridge));
        dev->rom_address = read_rom(dev, cfg::bridge_rom_address);
        return dev;
    case cfg::header_cardbus:
        if (cls != cfg::class_bridge_cardbus)
            break;
        pci_read_bases(dev, cfg::bar_count(cfg::header_cardbus));
        return dev;
    default:
        break;
    }
    std::printf("PCI: %02x:%02x [%04x/%04x/%06lx] has unknown header type %02x, ignoring.\n", bus->number, devfn,
                dev->vendor, dev->device, static_cast<unsigned long>(cls), header);
    discard(dev);
    return nullptr;
}

// Function pass: every devfn of the bus, in order, into the device list and
// the bus chain.
void function_pass(pci_bus* bus)
{
    bool is_multi = false;
    pci_dev** chain_end = &bus->devices;
    for (unsigned devfn = 0; devfn <= last_devfn; ++devfn) {
        const bool fn0 = (devfn & 7) == 0;
        if (!fn0 && !is_multi)
            continue;
        u8 header = 0;
        if (pcibios_read_config_byte(bus->number, static_cast<int>(devfn), cfg::header_type, &header) != 0)
            continue;
        if (fn0)
            is_multi = header & cfg::header_multifunction;
        u32 dword0 = 0;
        if (pcibios_read_config_dword(bus->number, static_cast<int>(devfn), cfg::vendor_id, &dword0) != 0 ||
            is_rejected_id(dword0))
            continue;
        if (pci_dev* dev = read_function(bus, devfn, header, dword0))
            link_device(dev, chain_end);
    }
}

// The highest subordinate bus of the root and of the peer root buses.
unsigned root_subordinate()
{
    unsigned top = 0;
    for (const pci_bus* b = &pci_root; b; b = b->next)
        if (b->subordinate > top)
            top = b->subordinate;
    return top;
}

// The peer root bus of that number; none when there is none.
pci_bus* find_peer_root(u8 number)
{
    for (pci_bus* b = pci_root.next; b; b = b->next)
        if (b->number == number)
            return b;
    return nullptr;
}

unsigned scan_bus(pci_bus* bus, scan_state& state);

// Bridge pass: a bus record and a scan for the bus behind every bridge of
// the bus's chain, in devfn order.  A bridge to a bus on the recursion path
// (bus 0, this bus or one above) gets no bus record and no scan, nor does
// one past the cap on repeated scans.
unsigned bridge_pass(pci_bus* bus, unsigned max, scan_state& state)
{
    for (pci_dev* dev = bus->devices; dev; dev = dev->sibling) {
        if (!cfg::is_pci_bridge(dev->class_code) || is_unscanned_bridge(dev))
            continue;
        const u32 buses = read_dword(dev, cfg::primary_bus);
        const bool configured = (buses & 0xFFFFFF) != 0;
        const u8 secondary = configured ? static_cast<u8>(buses >> 8) : static_cast<u8>(max + 1);
        if (configured && find_peer_root(secondary))
            continue;
        if (!may_scan(state, secondary))
            continue;

        auto* child = static_cast<pci_bus*>(platform::alloc(sizeof(pci_bus), platform::tag::pci_bus));
        if (!child) {
            std::fputs("pci: out of memory for bridge.\n", stdout);
            continue;
        }
        child->next = bus->children;
        bus->children = child;
        child->self = dev;
        child->parent = bus;

        ++max;
        child->number = child->secondary = static_cast<u8>(max);
        child->primary = bus->secondary;
        child->subordinate = 0xFF;
        if (configured) {
            child->primary = static_cast<u8>(buses);
            child->secondary = secondary;
            child->subordinate = static_cast<u8>(buses >> 16);
            child->number = secondary;
            const unsigned behind = scan_bus(child, state);
            if (behind > max)
                max = behind;
        } else {
            max = scan_bus(child, state);
            child->subordinate = static_cast<u8>(max);
        }
    }
    return max;
}

unsigned scan_bus(pci_bus* bus, scan_state& state)
{
    std::printf("pci_scan_bus for bus %d\n", bus->number);
    if (state.scanned[bus->number])
        ++state.repeats;
    state.scanned[bus->number] = true;
    state.on_path[bus->number] = true;
    function_pass(bus);
    unsigned max = bus->secondary;
    if (const unsigned top = root_subordinate(); top > max)
        max = top;
    max = bridge_pass(bus, max, state);
    state.on_path[bus->number] = false;
    return max;
}

}  // namespace

unsigned int pci_scan_bus(struct pci_bus* bus)
{
    scan_state state;
    return scan_bus(bus, state);
}

void pci_init()
{
    if (pci_initialized)
        return;
    pcibios_init();
    if (!pcibios_present()) {
        std::fputs("PCI: No PCI bus detected\n", stdout);
        return;
    }
    std::fputs("PCI: Probing PCI hardware\n", stdout);
    pci_root = {};
    pci_root.subordinate = static_cast<u8>(pci_scan_bus(&pci_root));
    std::printf("max bus = %d\n", pci_root.subordinate);
    pci_initialized = 1;
}

// A 64-bit memory register (type bits 2-0 equal to 4) takes the next
// register as its upper half; an address above 4 GB cannot be used here.
// A device record has six entries: a larger count reads no further.
void pci_read_bases(struct pci_dev* dev, unsigned int howmany)
{
    if (howmany > 6)
        howmany = 6;
    for (unsigned reg = 0; reg < howmany; ++reg) {
        const u32 v = read_dword(dev, cfg::bar(static_cast<int>(reg)));
        if (v == 0xFFFFFFFF)
            continue;
        dev->base_address[reg] = v;
        if ((v & (cfg::bar_space_io | cfg::bar_mem_type_mask)) == cfg::bar_mem_type_64) {
            ++reg;
            if (read_dword(dev, cfg::bar(static_cast<int>(reg))) != 0) {
                std::printf("PCI: Unable to handle 64-bit address for device %02x:%02x\n", dev->bus->number,
                            dev->devfn);
                dev->base_address[reg - 1] = 0;
            }
        }
    }
}

// Nothing is written back from a read that failed.
void pci_set_master(struct pci_dev* dev)
{
    u16 cmd = 0;
    if (pci_read_config_word(dev, cfg::command, &cmd) == 0 && !(cmd & cfg::command_master)) {
        std::printf("PCI: Enabling bus mastering for device %02x:%02x\n", dev->bus->number, dev->devfn);
        pci_write_config_word(dev, cfg::command, static_cast<int>(cmd | cfg::command_master));
    }
    u8 latency = 0;
    if (pci_read_config_byte(dev, cfg::latency_timer, &latency) == 0 && latency <= 15) {
        std::printf("PCI: Increasing latency timer of device %02x:%02x to 64\n", dev->bus->number, dev->devfn);
        pci_write_config_byte(dev, cfg::latency_timer, 64);
    }
}

// The bus number is taken in 8 bits, as in every configuration address.
struct pci_bus* pci_scan_peer_bridge(int bus)
{
    const u8 number = static_cast<u8>(bus);
    if (number != 0)
        if (pci_bus* known = find_peer_root(number))
            return known;
    auto* peer = static_cast<pci_bus*>(platform::alloc(sizeof(pci_bus), platform::tag::pci_bus));
    if (!peer) {
        std::fputs("pci: out of memory.\n", stdout);
        return nullptr;
    }
    peer->next = pci_root.next;
    pci_root.next = peer;
    peer->number = peer->secondary = number;
    peer->subordinate = static_cast<u8>(pci_scan_bus(peer));
    return peer;
}
