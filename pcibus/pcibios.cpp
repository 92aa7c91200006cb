// PCI BIOS path (interrupt 0x1A, function group 0xB1) and, in version 1.21,
// the direct-port path through configuration mechanism #1.
#include <pci>

#include "platform.h"

namespace {

// A read or find stores its output only when the carry flag is clear and
// AH is 0; otherwise the caller's variable keeps what it held.
bool succeeded(std::uint8_t ah, bool carry) { return !carry && ah == 0; }

template <typename T>
int bios_read(int width, int bus, int dev_fn, u8 where, T* val)
{
    const platform::bios_read r = platform::cfg_read(width, static_cast<u8>(bus), static_cast<u8>(dev_fn), where);
    if (succeeded(r.ah, r.carry))
        *val = static_cast<T>(r.value);
    return r.ah;
}

// A write returns AH whatever the carry flag says.
int bios_write(int width, int bus, int dev_fn, u8 where, u32 val)
{
    return platform::cfg_write(width, static_cast<u8>(bus), static_cast<u8>(dev_fn), where, val).ah;
}

int store_find(const platform::bios_find& r, u8* bus, u8* dev_fn)
{
    if (succeeded(r.ah, r.carry)) {
        if (bus)
            *bus = r.bus;
        if (dev_fn)
            *dev_fn = r.devfn;
    }
    return r.ah;
}

}  // namespace

int pcibios_read_config_byte(int bus, int dev_fn, u8 where, u8* val) { return bios_read(1, bus, dev_fn, where, val); }
int pcibios_read_config_word(int bus, int dev_fn, u8 where, u16* val) { return bios_read(2, bus, dev_fn, where, val); }
int pcibios_read_config_dword(int bus, int dev_fn, u8 where, u32* val) { return bios_read(4, bus, dev_fn, where, val); }

int pcibios_write_config_byte(int bus, int dev_fn, u8 where, int val)
{
    return bios_write(1, bus, dev_fn, where, static_cast<u32>(val) & 0xFF);
}

int pcibios_write_config_word(int bus, int dev_fn, u8 where, int val)
{
    return bios_write(2, bus, dev_fn, where, static_cast<u32>(val) & 0xFFFF);
}

int pcibios_write_config_dword(int bus, int dev_fn, u8 where, u32 val) { return bios_write(4, bus, dev_fn, where, val); }

int pcibios_find_device(int vendor, int dev_id, int index, u8* bus, u8* dev_fn)
{
    return store_find(platform::find_device(static_cast<u16>(vendor), static_cast<u16>(dev_id), static_cast<u16>(index)),
                      bus, dev_fn);
}

int pcibios_find_class(u32 class_code, int index, u8* bus, u8* dev_fn)
{
    return store_find(platform::find_class(class_code, static_cast<u16>(index)), bus, dev_fn);
}

#if TVK48R_HAS_DIRECT_PORT

namespace {

// Configuration mechanism #1 address: enable bit, bus, devfn, dword offset.
void select_config_dword(int bus, int dev_fn, int where)
{
    const u32 address = platform::config_enable_bit | (static_cast<u32>(bus & 0xFF) << 16) |
                        (static_cast<u32>(dev_fn & 0xFF) << 8) | (static_cast<u32>(where) & 0xFC);
    platform::port_out32(platform::config_address_port, address);
}

}  // namespace

int pcibiosio_read_config_dword(int bus, int dev_fn, int where, u32* val)
{
    select_config_dword(bus, dev_fn, where);
    *val = platform::port_in32(platform::config_data_port);
    return 1;
}

int pcibiosio_write_config_dword(int bus, int dev_fn, int where, u32 val)
{
    select_config_dword(bus, dev_fn, where);
    platform::port_out32(platform::config_data_port, val);
    return 1;
}

#endif
