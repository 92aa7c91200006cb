// For the bus scan's tests and benchmark: the scan's state put back to the
// start of a run, and the configuration reads that a scan of given buses
// needs, counted from the station's own answers.  Header-only: it works on
// the PCI bus layer of the library version that its user links.
#ifndef TVK48R_TESTS_SCAN_MODEL_H
#define TVK48R_TESTS_SCAN_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <pci>

#include "../../pcibus/pcibus_private.h"
#include "platform.h"
#include "sim_bios.h"

namespace scan_model {

// Gives back every device and bus record of a scan and leaves the layer as
// at program start: empty device list, no bus tree, not initialised.
inline void free_buses(pci_bus* b)
{
    while (b) {
        pci_bus* const next = b->next;
        free_buses(b->children);
        platform::release(b);
        b = next;
    }
}

inline void reset()
{
    for (pci_dev* d = pci_devices; d;) {
        pci_dev* const next = d->next;
        platform::release(d->cfg);
        platform::release(d);
        d = next;
    }
    free_buses(pci_root.children);
    free_buses(pci_root.next);
    pci_devices = nullptr;
    pci_last_dev_p = &pci_devices;
    pci_root = {};
    pci_initialized = 0;
}

// Bus numbers of the bus records in the order the scan made them: a bus,
// then, for each of its bridges in devfn order, the tree behind it.
// `children` holds them newest first.
inline void scanned_buses(const pci_bus* bus, std::vector<int>& out)
{
    out.push_back(bus->number);
    std::vector<const pci_bus*> kids;
    for (const pci_bus* c = bus->children; c; c = c->next)
        kids.insert(kids.begin(), c);
    for (const pci_bus* c : kids)
        scanned_buses(c, out);
}

inline bool unscanned_bridge(std::uint32_t dword0)
{
    const std::uint32_t ids[] = {0x00081166, 0x00091166, 0x00111166, 0x60100E11, 0x84CA8086, 0x84CB8086};
    for (std::uint32_t id : ids)
        if (dword0 == id)
            return true;
    return false;
}

// The reads that the function pass and the bridge pass of each bus in
// `buses` require, from what `machine` answers (read directly, untraced):
// header type of function 0 of every device, and of functions 1 to 7 of a
// multi-function device (never devfn 255); dword 0 of each that answers;
// for a function accepted, its 64 snapshot dwords, the command byte, the
// class dword and what its header type reads (interrupt pin and line, base
// address registers with the upper half of a 64-bit one, ROM dword); one
// bus-number dword for every bridge whose bus the bridge pass considers.
inline std::uint64_t minimum_reads(platform::backend& machine, const std::vector<int>& buses)
{
    auto read = [&](int width, int bus, unsigned devfn, int where, std::uint32_t& v) {
        const platform::bios_read r = raw_bios_read(machine, width, static_cast<std::uint8_t>(bus),
                                                    static_cast<std::uint8_t>(devfn), static_cast<std::uint8_t>(where));
        v = r.value;
        return !r.carry && r.ah == 0;
    };
    std::uint64_t n = 0;
    for (int bus : buses) {
        bool multi = false;
        for (unsigned devfn = 0; devfn <= 254; ++devfn) {
            if ((devfn & 7) && !multi)
                continue;
            std::uint32_t header = 0, id = 0, cls = 0, v = 0;
            ++n;
            if (!read(1, bus, devfn, 0x0E, header))
                continue;
            if ((devfn & 7) == 0)
                multi = header & 0x80;
            ++n;
            if (!read(4, bus, devfn, 0, id) || id == 0xFFFFFFFF || id == 0 || id == 0x0000FFFF || id == 0xFFFF0000)
                continue;
            n += 64 + 2;
            read(4, bus, devfn, 0x08, cls);
            cls >>= 16;
            int bars = 0;
            const int type = header & 0x7F;
            if (type == 0 && cls != 0x0604) {
                read(1, bus, devfn, 0x3D, v);
                n += 1 + (v != 0) + 1;  // pin, line, ROM
                bars = 6;
            } else if (type == 1 && cls == 0x0604) {
                n += 1 + !unscanned_bridge(id);  // ROM, bus numbers
                bars = 2;
            } else if (type == 2 && cls == 0x0607) {
                bars = 1;
            }
            for (int reg = 0; reg < bars; ++reg) {
                ++n;
                read(4, bus, devfn, 0x10 + 4 * reg, v);
                if (v != 0xFFFFFFFF && (v & 7) == 4) {
                    ++reg;
                    ++n;
                }
            }
        }
    }
    return n;
}

#ifdef TVK48R_LSPCI_DIR
// The lspci dumps of real machines that the tests import, by name.
inline std::vector<std::filesystem::path> real_dumps()
{
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(TVK48R_LSPCI_DIR))
        if (entry.path().extension() == ".txt")
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}
#endif

}  // namespace scan_model

#endif
