// The station's fault layer: its PCI BIOS settings and the faults of its
// file, asked by the platform layer before the station's bytes.
#include "station.h"
#include "station_impl.h"

namespace sim {

// The checks run in this order: `refuse_calls`, then the faults.  A refused
// call leaves the register image as the call filled it.

std::optional<platform::bios_read> station_faults::intercept_read(int width, std::uint8_t bus, std::uint8_t devfn,
                                                                  std::uint8_t where)
{
    if (s_.bios.refuse_calls)
        return platform::bios_read{platform::refused_ah, false, 0};
    if (const fault* f = s_.fire(fault::op_kind::read, width, bus, devfn, where, nullptr)) {
        if (f->value)
            return platform::bios_read{0, false, *f->value & platform::width_mask(width)};
        return platform::bios_read{f->status, f->carry, 0};
    }
    return std::nullopt;
}

std::optional<platform::bios_status> station_faults::intercept_write(int width, std::uint8_t bus, std::uint8_t devfn,
                                                                     std::uint8_t where, std::uint32_t)
{
    if (s_.bios.refuse_calls)
        return platform::bios_status{platform::refused_ah, false};
    if (const fault* f = s_.fire(fault::op_kind::write, width, bus, devfn, where, nullptr))
        return platform::bios_status{f->status, f->carry};
    return std::nullopt;
}

namespace {
std::optional<platform::bios_find> find_fault(station_impl& s)
{
    if (s.bios.refuse_calls)
        return platform::bios_find{platform::refused_ah, false, 0, 0};
    if (const fault* f = s.fire(fault::op_kind::find, 0, 0, 0, 0, nullptr))
        return platform::bios_find{f->status, f->carry, 0, 0};
    return std::nullopt;
}
}  // namespace

std::optional<platform::bios_find> station_faults::intercept_find_device(std::uint16_t vendor, std::uint16_t,
                                                                         std::uint16_t)
{
    // Faults leave a find for vendor 0xFFFF to the BIOS's own refusal.
    if (vendor == 0xFFFF && !s_.bios.refuse_calls)
        return std::nullopt;
    return find_fault(s_);
}

std::optional<platform::bios_find> station_faults::intercept_find_class(std::uint32_t, std::uint16_t)
{
    return find_fault(s_);
}

std::optional<platform::bios_present> station_faults::intercept_present()
{
    const pci_bios_config& b = s_.bios;
    if (b.refuse_calls)
        return platform::bios_present{false, platform::refused_ah, 0, 0x01, 0, 0, 0};
    if (!b.present)
        return platform::bios_present{true, platform::func_not_supported, 0, 0x01, 0, 0, 0};
    return std::nullopt;
}

bool station_faults::alloc_allowed(const char* tag)
{
    return s_.fire(fault::op_kind::alloc, 0, 0, 0, 0, tag) == nullptr;
}

}  // namespace sim
