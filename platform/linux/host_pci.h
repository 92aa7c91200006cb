// Configuration space of this machine's PCI functions through libpci, and
// the BIOS area through /dev/mem.
//
// host_pci.cpp is the only file that includes libpci's header: its names
// (`struct pci_dev`, `pci_init`, `u8`, `u16`, `u32` and many macros) clash
// with the libraries' shared header, so this interface uses neither.
#ifndef TVK48R_HOST_PCI_H
#define TVK48R_HOST_PCI_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "result.h"
#include "unique_fd.h"

namespace host {

// What a configuration access gave.
enum class outcome {
    done,    // the access was made
    absent,  // no function answers at that address
    failed,  // the function is there, but the access could not be made
};

struct read_result {
    outcome what = outcome::failed;
    std::uint32_t value = 0;  // meaningful when `what` is done
};

// A function's address on domain 0.
struct location {
    std::uint8_t bus = 0;
    std::uint8_t devfn = 0;
    friend bool operator==(const location&, const location&) = default;
};

// The access methods this libpci knows, by the names `lspci -A` takes.
std::vector<std::string> method_names();

// Whether this process may use the configuration ports itself: 0 when
// iopl(3) succeeds (root with CAP_SYS_RAWIO, no kernel lockdown), else the
// errno value that tells why not (ENOSYS where there are no I/O ports).  On
// success the process keeps the port permission.
int port_access();

// The access method that `method` and the libpci parameters `params` come
// to.  A parameter that names a method's files (sysfs.path, proc.path,
// dump.name) chooses that method for "auto" and must belong to any other
// method given; "auto" without one takes intel-conf1 when `probe` (the port
// access test, port_access() outside tests) gives 0, else linux-sysfs.
// `note` says which method auto took and why; `error` why nothing can be
// chosen (`method` empty then).
struct method_choice {
    std::string method;
    std::string note;
    std::string error;
};
method_choice choose_method(const std::string& method, const std::string& params, int (*probe)() = port_access);

// What opening libpci gives (pci_host::open, pci_link::open): the handle, or
// the message; for auto, `note` says which method it took and why.
template <class P>
struct opened_pci : platform::result<std::unique_ptr<P>> {
    using platform::result<std::unique_ptr<P>>::result;
    std::string note;
};

class pci_host {
public:
    // Starts libpci with `method` (a name of `method_names()`, or "auto",
    // resolved by choose_method) and `params` (libpci parameters,
    // "name=value" pairs separated by blanks) and scans the buses.  A
    // failure when the method or a parameter is unknown, the two disagree or
    // libpci cannot start; nothing is accessed then.
    static opened_pci<pci_host> open(const std::string& method, const std::string& params);
    ~pci_host();
    pci_host(const pci_host&) = delete;
    pci_host& operator=(const pci_host&) = delete;

    // The method in use (auto resolved).
    const std::string& method() const;

    // One configuration access of `width` bytes (1, 2 or 4).  An offset
    // that is not a multiple of the width, or another width, fails before
    // libpci is called.  A failed access of a function that the scan did
    // not list counts as absent.  With linux-sysfs and linux-proc, whose
    // scan lists every function they can reach, a function the scan did
    // not list is absent without a libpci call (one added since stays
    // absent); the other methods try every address.
    read_result read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where);
    outcome write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value);

    // The functions of domain 0 that the scan listed, in bus/devfn order.
    const std::vector<location>& functions() const;

    // The highest bus number seen: the listed functions' buses and the
    // subordinate bus numbers of the listed bridges.
    std::uint8_t last_bus();

    // A file of the method through which a listed function's configuration
    // space cannot be written (linux-sysfs and linux-proc: its config file
    // when this process may not open it for writing), with the reason, as
    // "<file>: <reason>"; empty when there is none.
    std::string unwritable() const;

    // The value of libpci's parameter `name`; empty when it has none.
    std::string param(const char* name) const;

    struct impl;

private:
    explicit pci_host(std::unique_ptr<impl> impl);
    std::unique_ptr<impl> impl_;
};

// The BIOS area, physical 0xE0000 up to 12 bytes past 0xFFFFF.
inline constexpr std::uint32_t bios_area_base = platform::bios_area_start;
inline constexpr std::size_t bios_area_size = platform::bios_area_end - platform::bios_area_start;
using bios_area = std::array<std::uint8_t, bios_area_size>;

// Opens the physical memory device `mem` (/dev/mem, or the file that
// devmem.path names) read-only without blocking.  No descriptor and no
// message when it cannot be opened (the BIOS area then reads as zeros); no
// descriptor and the refusal when it is neither a regular file nor the
// kernel's memory device (a FIFO, a directory, another device).
fileio::opened_fd open_memory(const char* mem);

// Reads the BIOS area from `fd` (from open_memory; none for none) and closes
// it.  What cannot be read reads as zeros.
void load_bios_area(fileio::unique_fd fd, bios_area& area);

}  // namespace host

#endif
