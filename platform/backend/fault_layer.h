// The fault layer: what the platform layer asks before it answers a PCI BIOS
// call or an allocation on top of a backend.
//
// It lies between the front and the backend, beside the backend: a backend
// only moves bytes, and whatever injects faults (the station file's faults,
// a test's script) is a layer of its own.  A backend may bring one
// (`backend::fault_source`), or the platform installs one with it
// (`platform::install`); with none the front answers every call itself.
//
// Like platform.h, this header stays free of the libraries' shared header.
#ifndef TVK48R_FAULT_LAYER_H
#define TVK48R_FAULT_LAYER_H

#include <cstdint>
#include <optional>

#include "platform.h"

namespace platform {

class faults {
public:
    virtual ~faults() = default;

    // An answer here is the PCI BIOS call's answer, and nothing reaches the
    // backend for that call; none lets the platform layer answer.  The ports
    // are no BIOS call and are never intercepted.
    virtual std::optional<bios_read> intercept_read(int /*width*/, std::uint8_t /*bus*/, std::uint8_t /*devfn*/,
                                                    std::uint8_t /*where*/)
    {
        return std::nullopt;
    }
    virtual std::optional<bios_status> intercept_write(int /*width*/, std::uint8_t /*bus*/, std::uint8_t /*devfn*/,
                                                       std::uint8_t /*where*/, std::uint32_t /*value*/)
    {
        return std::nullopt;
    }
    virtual std::optional<bios_find> intercept_find_device(std::uint16_t /*vendor*/, std::uint16_t /*device*/,
                                                           std::uint16_t /*index*/)
    {
        return std::nullopt;
    }
    virtual std::optional<bios_find> intercept_find_class(std::uint32_t /*class_code*/, std::uint16_t /*index*/)
    {
        return std::nullopt;
    }
    virtual std::optional<bios_present> intercept_present() { return std::nullopt; }

    // Whether the allocation named by `tag` (platform::tag) may succeed.
    virtual bool alloc_allowed(const char* /*tag*/) { return true; }
};

}  // namespace platform

#endif
