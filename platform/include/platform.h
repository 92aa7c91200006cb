// Platform layer: the only way the libraries and programs reach the machine.
//
// It stands in for the DOS services the station software was written for:
// the PCI BIOS (interrupt 0x1A, function group 0xB1), the configuration
// ports 0xCF8/0xCFC, the BIOS area below 1 MB, the millisecond wait, the
// console keys and the heap.  The free functions below give what a PC's PCI
// BIOS and mechanism #1 give, on top of the active backend, and write the
// trace.  Backends (platform_backend.h) are chosen from a table by the
// environment.
//
// This header must stay free of the libraries' shared header: the hardware
// backend is built against libpci, whose names clash with ours.
#ifndef TVK48R_PLATFORM_H
#define TVK48R_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a PCI BIOS call leaves in the register image: AH and the carry flag.
struct bios_status {
    std::uint8_t ah = 0;
    bool carry = false;
};

// Configuration read: AH, carry and the output register (CL, CX or ECX).
// The value is meaningful to the caller only when carry is clear and AH is 0.
struct bios_read {
    std::uint8_t ah = 0;
    bool carry = false;
    std::uint32_t value = 0;
};

// Find device / find class: AH, carry, BH (bus) and BL (devfn).
struct bios_find {
    std::uint8_t ah = 0;
    bool carry = false;
    std::uint8_t bus = 0;
    std::uint8_t devfn = 0;
};

// Installation check (AX = 0xB101).
struct bios_present {
    bool carry = false;
    std::uint8_t ah = 0;
    std::uint32_t edx = 0;
    std::uint8_t al = 0;  // hardware mechanisms
    std::uint8_t bh = 0;  // interface version, major (BCD)
    std::uint8_t bl = 0;  // interface version, minor (BCD)
    std::uint8_t cl = 0;  // last bus number
};

// A PCI BIOS call that the host refuses leaves the image as it was filled:
// AH still holds 0xB1 (the high byte of the function code), flags clear.
inline constexpr std::uint8_t refused_ah = 0xB1;

// PCI BIOS return codes (PCI BIOS Specification).
inline constexpr std::uint8_t func_not_supported = 0x81;
inline constexpr std::uint8_t bad_vendor_id = 0x83;
inline constexpr std::uint8_t device_not_found = 0x86;
inline constexpr std::uint8_t bad_register_number = 0x87;

// Configuration mechanism #1 (PCI Local Bus Specification): the address
// dword written to 0xCF8 selects the dword that 0xCFC reads and writes, while
// its enable bit is set.  Bus in bits 23:16, devfn in 15:8, register in 7:2.
inline constexpr std::uint16_t config_address_port = 0xCF8;
inline constexpr std::uint16_t config_data_port = 0xCFC;
inline constexpr std::uint32_t config_enable_bit = 0x80000000;

// The installation check's EDX: "PCI " in memory order.
inline constexpr std::uint32_t pci_signature = 0x20494350;

// The BIOS area: physical 0xE0000 to 0xFFFFF, plus 12 bytes past its end.
inline constexpr std::uint32_t bios_area_start = 0xE0000;
inline constexpr std::uint32_t bios_area_end = 0x100000 + 12;  // one past the last readable byte

// The bits a configuration access of `width` bytes (1, 2 or 4) carries.
constexpr std::uint32_t width_mask(int width) { return width == 1 || width == 2 ? (1u << 8 * width) - 1 : 0xFFFFFFFFu; }

// Whether a configuration access of `width` bytes may be made at `where`:
// a width of 1, 2 or 4 and a register that is a multiple of it.
constexpr bool aligned_access(int width, std::uint8_t where)
{
    return (width == 1 || width == 2 || width == 4) && where % width == 0;
}

// A backend moves the bytes: configuration accesses, the BIOS area, the
// clock and the keys (platform_backend.h).  The PCI BIOS rules above it are
// this layer's own.  A fault layer (fault_layer.h), when one is installed,
// is asked first: it may answer a PCI BIOS call in the backend's place and
// refuse an allocation.
class backend;
class faults;

// Allocation tags: what each `alloc` is for, as station faults name them.
namespace tag {
inline constexpr const char* name_buffer = "name_buffer";        // a program's structure-file name
inline constexpr const char* pci_dev = "pci_dev";                // a device record of the bus scan
inline constexpr const char* snapshot_block = "snapshot_block";  // a snapshot's configuration block
inline constexpr const char* pci_bus = "pci_bus";                // a bus record of the bus scan
inline constexpr const char* korvel_unit = "korvel_unit";        // an extender record
}  // namespace tag
inline constexpr const char* alloc_tags[] = {tag::name_buffer, tag::pci_dev, tag::snapshot_block, tag::pci_bus,
                                             tag::korvel_unit};

// --- Backend selection -------------------------------------------------

// The environment variable that selects the simulated station.
inline constexpr const char* station_variable = "TVK48R_STATION";
// The environment variable that names a trace file.
inline constexpr const char* trace_variable = "TVK48R_TRACE";
// Exit status of a program whose platform could not be set up or kept.
inline constexpr int platform_failure_status = 125;

// Program start: open the trace and register an exit handler that finishes
// the backend and closes the trace.  The backend (the row of the backend
// table whose variable is set) is opened at the first operation below that
// needs one, so a run that makes no access needs none; an allocation needs
// one only when a backend is selected.  When none can be opened, that
// operation prints a message on standard error (after flushing standard
// output) and ends the process with `platform_failure_status`, having made
// no access; so does a trace file that cannot be opened, at start.
void start();
// The same for a program that makes no PCI access (tvkpause): with no
// backend selected it runs on this machine's console and clock, taken at
// once (keys are not echoed from the start).
void start_console();

// In-process use (tests): make `b` the active backend (or none) beneath the
// fault layer `f` (or none), by default the one that `b` brings
// (`backend::fault_source`); the address latched at 0xCF8 starts again at 0.
void install(backend* b);
void install(backend* b, faults* f);
backend* active();

// Trace capture for in-process use: while on, every traced line is also kept
// in memory.  `trace_take` returns the lines kept and clears them.
void trace_capture(bool on);
std::vector<std::string> trace_take();

// --- Operations (all traced) --------------------------------------------

bios_read cfg_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where);
bios_status cfg_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value);
bios_find find_device(std::uint16_t vendor, std::uint16_t device, std::uint16_t index);
bios_find find_class(std::uint32_t class_code, std::uint16_t index);
bios_present present();
void port_out32(std::uint16_t port, std::uint32_t value);
std::uint32_t port_in32(std::uint16_t port);
void wait_ms(std::uint32_t ms);
bool key_hit();
int key_read();

// BIOS area reads (not traced); addresses outside the area read 0.
std::uint8_t bios_read8(std::uint32_t phys);
std::uint32_t bios_read32(std::uint32_t phys);  // little-endian

// Heap: zero-filled memory, or null when the backend makes the allocation
// named by `tag` fail.  Memory from `alloc` is given back with `release`.
void* alloc(std::size_t size, const char* tag);
void release(void* p);

}  // namespace platform

#endif
