// The PCI BIOS calls and ports of the platform layer made on a simulated
// station, as the programs make them: with the station installed as the
// platform's backend.  `bios_on(st).cfg_read(...)`.
#ifndef TVK48R_TESTS_SIM_BIOS_H
#define TVK48R_TESTS_SIM_BIOS_H

#include <cstdint>

#include "platform.h"
#include "platform_backend.h"

class bios_on {
public:
    // Installs `b` unless it is the active backend already (which keeps the
    // address latched at 0xCF8).
    explicit bios_on(platform::backend& b);

    platform::bios_read cfg_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where) const
    {
        return platform::cfg_read(width, bus, devfn, where);
    }
    platform::bios_status cfg_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                    std::uint32_t value) const
    {
        return platform::cfg_write(width, bus, devfn, where, value);
    }
    platform::bios_find find_device(std::uint16_t vendor, std::uint16_t device, std::uint16_t index) const
    {
        return platform::find_device(vendor, device, index);
    }
    platform::bios_find find_class(std::uint32_t class_code, std::uint16_t index) const
    {
        return platform::find_class(class_code, index);
    }
    platform::bios_present present() const { return platform::present(); }
    void port_out32(std::uint16_t port, std::uint32_t value) const { platform::port_out32(port, value); }
    std::uint32_t port_in32(std::uint16_t port) const { return platform::port_in32(port); }
};

// What a PCI BIOS read of `b` answers, made directly on the backend: not
// traced, no fault or refusal applied (nothing is counted), the access
// width and alignment as given.
platform::bios_read raw_bios_read(platform::backend& b, int width, std::uint8_t bus, std::uint8_t devfn,
                                  std::uint8_t where);

// Leaves no backend installed after each test of a fixture that uses it.
struct uninstall_after_test {
    ~uninstall_after_test() { platform::install(nullptr); }
};

#endif
