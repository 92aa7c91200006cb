// What the firmware offers for PCI: the BIOS32 Service Directory in the
// BIOS area and the PCI BIOS installation check (interrupt 0x1A, AX 0xB101),
// both reported on standard output and neither kept.
#include <cstdio>

#include <pci>

#include "platform.h"

namespace {

constexpr u32 bios32_signature = 0x5F32335F;  // "_32_"
constexpr u32 bios_area_last_dword = 0xFFFFC;
constexpr int bios32_header_bytes = 16;

const char* yes_no(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// The directory is searched for in steps of 4 bytes.  Its checksum always
// covers the 16 bytes of the header, whatever the length field says, and a
// bad one is reported without rejecting the header.
int pci_find_bios()
{
    u32 at = platform::bios_area_start;
    while (platform::bios_read32(at) != bios32_signature) {
        if (at == bios_area_last_dword) {
            std::fputs("PCI/AGP 32-bit interface supported     : No\n", stdout);
            return 0;
        }
        at += 4;
    }
    unsigned sum = 0;
    for (int i = 0; i < bios32_header_bytes; ++i)
        sum += platform::bios_read8(at + static_cast<u32>(i));
    if ((sum & 0xFF) != 0)
        std::fputs("BIOS32 Service Directory Checksum failed.\n", stdout);

    std::fputs("PCI/AGP 32-bit interface supported     : Yes\n", stdout);
    std::printf("BIOS32 Structure Pointer               : %04lX:%04lXh\n",
                static_cast<unsigned long>((at >> 16) << 12), static_cast<unsigned long>(at & 0xFFFF));
    std::printf("BIOS32 Service Directory Address       : %08lXh\n",
                static_cast<unsigned long>(platform::bios_read32(at + 4)));
    std::printf("BIOS32 Revision level                  : %d\n", platform::bios_read8(at + 8));
    std::printf("BIOS32 Structure length                : %d bytes\n", platform::bios_read8(at + 9) * 16);
    return 1;
}

void pcibios_init() { pci_find_bios(); }

int pcibios_present()
{
    const platform::bios_present r = platform::present();
    if (r.carry || r.edx != platform::pci_signature || r.ah != 0) {
        std::fputs("PCI bus not installed.\n", stdout);
        return 0;
    }
    std::printf("Number of PCI/AGP buses                : %d\n", r.cl + 1);
    std::printf("PCI/AGP bus interface version          : %X.%02X\n", r.bh, r.bl);
    std::printf("Access Mechanism 1 supported           : %s\n", yes_no(r.al & 0x01));
    std::printf("Access Mechanism 2 supported           : %s\n", yes_no(r.al & 0x02));
    std::printf("Special Cycle Generation 1 supported   : %s\n", yes_no(r.al & 0x10));
    std::printf("Special Cycle Generation 2 supported   : %s\n", yes_no(r.al & 0x20));
    return 1;
}
