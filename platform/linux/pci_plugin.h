// The boundary between the programs and tvk_host_pci.so, the module that
// holds host_pci (and so libpci, libudev and libz): loaded only when the
// hardware backend is opened, so that no other run pays for loading them.
//
// Only C types cross it: the programs link the C++ runtime statically, the
// module uses the shared one, and neither's objects may reach the other.
#ifndef TVK48R_PCI_PLUGIN_H
#define TVK48R_PCI_PLUGIN_H

#include <cstddef>
#include <cstdint>

extern "C" {

// What the module's functions answer for an access: host::outcome's values.
// A returned text stays valid until the next call with the same handle
// (open_error: until the next open).
struct tvk_pci_ops {
    unsigned abi;  // tvk_pci_abi of the build that made the module
    // A handle of host::pci_host::open, or null (then open_error says why).
    void* (*open)(const char* method, const char* params);
    const char* (*open_error)();
    const char* (*note)(void* host);  // what auto chose and why; "" when none
    void (*close)(void* host);
    int (*read)(void* host, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                std::uint32_t* value);
    int (*write)(void* host, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                 std::uint32_t value);
    // The listed functions as bus << 8 | devfn, in that order.
    std::size_t (*functions)(void* host, const std::uint16_t** out);
    std::uint8_t (*last_bus)(void* host);
    const char* (*unwritable)(void* host);
    const char* (*param)(void* host, const char* name);
};

}

inline constexpr unsigned tvk_pci_abi = 1;
inline constexpr const char* tvk_pci_module = "tvk_host_pci.so";
inline constexpr const char* tvk_pci_symbol = "tvk_host_pci_ops";

#endif
