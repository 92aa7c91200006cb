// The platform backend interface: what a backend (the simulated station, real
// hardware) supplies below the platform layer.
//
// A backend moves bytes.  Its configuration accesses are one aligned access
// of one width at one function and register, answering "done" (with the
// value read), "no function answers" or "failed"; the platform layer builds
// the PCI BIOS on top of them (alignment, all ones for an absent function,
// the finds and their indexes, the installation check, the 0xCF8/0xCFC
// latch), once for every backend.
//
// Faults are no business of a backend: they are the fault layer
// (fault_layer.h) that the platform layer asks first.  A backend that brings
// one offers it through `fault_source`.
//
// Like platform.h, this header stays free of the libraries' shared header.
#ifndef TVK48R_PLATFORM_BACKEND_H
#define TVK48R_PLATFORM_BACKEND_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "result.h"

namespace platform {

class faults;  // fault_layer.h

// How a backend's configuration access went.
enum class access {
    done,         // made; a read's value is in `cfg_value::value`
    no_function,  // nothing answers at that bus and devfn
    failed,       // the backend could not make the access
};

struct cfg_value {
    access result = access::done;
    std::uint32_t value = 0;  // a read that is done: the `width` bytes read, little-endian
};

// A PCI address as the finds order them: bus in bits 15:8, devfn in 7:0.
using pci_address = std::uint16_t;
constexpr pci_address address_of(std::uint8_t bus, std::uint8_t devfn)
{
    return static_cast<pci_address>(bus << 8 | devfn);
}

// What the installation check reports about the PCI BIOS besides the last
// bus.  A PC's BIOS answers AH 0, "PCI ", mechanism #1 and version 2.10.
struct bios_identity {
    std::uint8_t ah = 0;
    std::uint32_t edx = pci_signature;
    std::uint8_t mechanisms = 0x01;  // AL
    std::uint8_t major = 0x02;       // BH, BCD
    std::uint8_t minor = 0x10;       // BL, BCD
    // CL as the backend knows it; otherwise the highest bus on which a
    // function answers when the check is made.
    std::optional<std::uint8_t> last_bus;
};

class backend {
public:
    virtual ~backend() = default;

    // --- Bytes ---------------------------------------------------------------

    // One configuration access of `width` bytes (1, 2 or 4) at `where`, a
    // multiple of `width`.  A write's `value` carries only `width` bytes.
    virtual cfg_value config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where) = 0;
    virtual access config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                std::uint32_t value) = 0;

    // The addresses at which a function may answer, in any order; the finds
    // and the installation check read each one.  A backend that cannot list
    // them leaves this as it is: every address is tried.
    virtual std::vector<pci_address> functions()
    {
        std::vector<pci_address> all(0x10000);
        for (std::size_t a = 0; a < all.size(); ++a)
            all[a] = static_cast<pci_address>(a);
        return all;
    }

    virtual bios_identity identity() { return {}; }

    // One byte of the BIOS area, `phys` in [bios_area_start, bios_area_end).
    virtual std::uint8_t bios_area_byte(std::uint32_t phys) = 0;

    // Millisecond wait; console key test and key read without echo.
    virtual void wait_ms(std::uint32_t ms) = 0;
    virtual bool key_hit() = 0;
    virtual int key_read() = 0;

    // Called once when the program ends normally; a failure with the message
    // when the backend could not keep its state.
    virtual result<> finish() = 0;

    // The fault layer that comes with this backend, which `platform::install`
    // puts between the front and it; none by default.
    virtual faults* fault_source() { return nullptr; }
};

}  // namespace platform

#endif
