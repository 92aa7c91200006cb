// A device list assembled by hand: the PCI bus layer's device list and root
// bus are emptied for the test and put back afterwards.
#ifndef TVK48R_TESTS_DEVICE_LIST_H
#define TVK48R_TESTS_DEVICE_LIST_H

#include <array>
#include <cstring>
#include <deque>

#include <pci>

#include "../pcibus/pcibus_private.h"

class device_list {
public:
    device_list()
        : saved_devices(pci_devices), saved_last(pci_last_dev_p), saved_root(pci_root)
    {
        pci_devices = nullptr;
        pci_last_dev_p = &pci_devices;
        pci_root = {};
    }
    ~device_list()
    {
        pci_devices = saved_devices;
        pci_last_dev_p = saved_last;
        pci_root = saved_root;
    }
    device_list(const device_list&) = delete;
    device_list& operator=(const device_list&) = delete;

    // Bus record `number`: pci_root for bus 0, else a record of its own.
    pci_bus* bus(u8 number)
    {
        if (number == 0)
            return &pci_root;
        for (pci_bus& b : buses)
            if (b.number == number)
                return &b;
        pci_bus& b = buses.emplace_back();
        b.number = b.secondary = number;
        return &b;
    }

    // Appends a record to the device list and to its bus chain.
    pci_dev* add(u8 bus_number, u32 devfn, u16 vendor = 0x8086, u16 device = 0x1234, u32 class_code = 0x020000)
    {
        pci_dev& d = devs.emplace_back();
        d.bus = bus(bus_number);
        d.devfn = devfn;
        d.vendor = vendor;
        d.device = device;
        d.class_code = class_code;
        pci_dev** chain = &d.bus->devices;
        while (*chain)
            chain = &(*chain)->sibling;
        *chain = &d;
        *pci_last_dev_p = &d;
        pci_last_dev_p = &d.next;
        return &d;
    }

    // Appends a record whose scan snapshot is `cfg`, with the fields the
    // views read taken from it.
    pci_dev* add(u8 bus_number, u32 devfn, const PCICFG& cfg)
    {
        pci_dev* d = add(bus_number, devfn, cfg.vendorID, cfg.deviceID,
                         static_cast<u32>(cfg.classcode) << 16 | cfg.subclass << 8 | cfg.progIF);
        d->cfg = &snapshots.emplace_back(cfg);
        d->hdr_type = cfg.header_type;
        std::memcpy(d->cfgbuf, &cfg, sizeof d->cfgbuf);
        const int bars = (cfg.header_type & 0x7F) == 0 ? 6 : (cfg.header_type & 0x7F) == 1 ? 2 : 0;
        for (int k = 0; k < bars; ++k)
            d->base_address[k] = d->cfgbuf[4 + k];
        return d;
    }

private:
    std::deque<pci_bus> buses;
    std::deque<pci_dev> devs;
    std::deque<PCICFG> snapshots;
    pci_dev* saved_devices;
    pci_dev** saved_last;
    pci_bus saved_root;
};

#endif
