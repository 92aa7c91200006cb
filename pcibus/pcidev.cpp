// Device list globals, the searches of the device list and configuration
// access through a device record.  Nothing here changes a record.
#include <pci>

#include "pcibus_private.h"

struct pci_dev* pci_devices = nullptr;
struct pci_dev** pci_last_dev_p = &pci_devices;
int pci_reverse = 0;

struct pci_bus pci_root = {};
int pci_initialized = 0;

namespace {

// First record at or after `d` whose identifiers are `vendor` and `device`.
pci_dev* next_with_ids(pci_dev* d, unsigned int vendor, unsigned int device)
{
    while (d && !(d->vendor == vendor && d->device == device))
        d = d->next;
    return d;
}

pci_dev* first_after(pci_dev* from) { return from ? from->next : pci_devices; }

int bus_number(const pci_dev* dev) { return dev->bus->number; }
int devfn8(const pci_dev* dev) { return static_cast<int>(dev->devfn & 0xFF); }
u8 where8(int where) { return static_cast<u8>(where & 0xFF); }

}  // namespace

struct pci_dev* pci_getroot() { return pci_root.devices; }

// Bus and devfn are compared whole: values beyond 8 bits match nothing.
struct pci_dev* pci_find_slot(unsigned int bus, unsigned int devfn)
{
    for (pci_dev* d = pci_devices; d; d = d->next)
        if (d->bus->number == bus && d->devfn == devfn)
            return d;
    return nullptr;
}

struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device, struct pci_dev* from)
{
    return next_with_ids(first_after(from), vendor, device);
}

// The whole 24-bit class code counts, programming interface included.
struct pci_dev* pci_find_class(unsigned int class_code, struct pci_dev* from)
{
    pci_dev* d = first_after(from);
    while (d && d->class_code != class_code)
        d = d->next;
    return d;
}

// The index-th match in list order, counted from 1.
struct pci_dev* pci_find_device_index(unsigned int vendor, unsigned int device, int index)
{
    if (index <= 0)
        return nullptr;
    pci_dev* d = next_with_ids(pci_devices, vendor, device);
    while (d && --index > 0)
        d = next_with_ids(d->next, vendor, device);
    return d;
}

int pci_read_config_byte(struct pci_dev* dev, int where, u8* val)
{
    return pcibios_read_config_byte(bus_number(dev), devfn8(dev), where8(where), val);
}

int pci_read_config_word(struct pci_dev* dev, int where, u16* val)
{
    return pcibios_read_config_word(bus_number(dev), devfn8(dev), where8(where), val);
}

int pci_read_config_dword(struct pci_dev* dev, int where, u32* val)
{
    return pcibios_read_config_dword(bus_number(dev), devfn8(dev), where8(where), val);
}

int pci_write_config_byte(struct pci_dev* dev, int where, int val)
{
    return pcibios_write_config_byte(bus_number(dev), devfn8(dev), where8(where), val & 0xFF);
}

int pci_write_config_word(struct pci_dev* dev, int where, int val)
{
    return pcibios_write_config_word(bus_number(dev), devfn8(dev), where8(where), val & 0xFFFF);
}

int pci_write_config_dword(struct pci_dev* dev, int where, u32 val)
{
    return pcibios_write_config_dword(bus_number(dev), devfn8(dev), where8(where), val);
}
