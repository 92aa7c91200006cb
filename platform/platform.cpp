// Platform layer front: the PCI BIOS and configuration mechanism #1 on top
// of the active backend, program start and the trace.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "fault_layer.h"
#include "methods.h"
#include "open_file.h"
#include "pci_cfg.h"
#include "platform_backend.h"
#include "replace_file.h"
#include "shown_text.h"

namespace platform {
namespace {

backend* current = nullptr;
faults no_faults;            // answers no call and allows every allocation
faults* layer = &no_faults;  // the fault layer between the front and `current`
std::unique_ptr<backend> owned;  // the backend that the first operation after `start` opened
// Set by `start`: the environment's backend is opened at the first operation
// that needs one, so a run that makes no access needs none.
bool deferred = false;
bool console_when_none = false;  // `start_console`: with no backend selected, this machine's console
std::uint32_t port_address = 0;  // the dword last written to 0xCF8
std::FILE* trace_file = nullptr;
std::string trace_path;  // names the trace file in messages
bool capturing = false;
std::vector<std::string> captured;

void open_deferred();

backend& need()
{
    if (!current && deferred)
        open_deferred();
    if (!current) {
        std::fprintf(stderr, "tvk48r: platform operation with no backend installed\n");
        std::abort();
    }
    return *current;
}

// A trace that cannot be written ends the program at once: a run whose
// trace has gaps proves nothing.  The station is not written back.
[[noreturn]] void trace_failed(int error)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: cannot write the trace: %s\n", program_invocation_short_name,
                 text::shown(trace_path).c_str(), std::strerror(error ? error : EIO));
    _exit(platform_failure_status);
}

[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...)
{
    if (!trace_file && !capturing)
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    if (trace_file) {
        errno = 0;
        line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), trace_file) != line.size() || std::fflush(trace_file) != 0)
            trace_failed(errno);
        line.pop_back();
    }
    if (capturing)
        captured.push_back(std::move(line));
}

// Digits of a configuration value of `width` bytes.
int digits(int width) { return width == 1 || width == 2 ? 2 * width : 8; }

// Output already written stays ahead of the message.
void fail_start(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(platform_failure_status);
}

void open_deferred()
{
    deferred = false;
    result<std::unique_ptr<backend>> loaded = open_selected_backend(console_when_none);
    if (!loaded)
        fail_start(loaded.error);
    owned = std::move(loaded.value);
    install(owned.get());
}

// A backend that was never opened has nothing to keep.
void finish_at_exit()
{
    const result<> kept = owned ? owned->finish() : result<>{};
    // A program that deferred its files' commits: they, and the station's
    // write-back with them, are synced together and put in place now, while
    // the station is still locked.
    const std::vector<fileio::replace_result> unsaved = fileio::commit_deferred();
    std::FILE* const closing = trace_file;
    trace_file = nullptr;
    if (closing && std::fclose(closing) != 0)
        trace_failed(errno);
    std::fflush(stdout);
    for (const fileio::replace_result& r : unsaved)
        std::fprintf(stderr, "%s: %s: the new file could not be put in place: %s\n", program_invocation_short_name,
                     text::shown(r.where).c_str(), std::strerror(r.error));
    if (!kept)
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, kept.error.c_str());
    if (!kept || !unsaved.empty())
        _exit(platform_failure_status);
}

void start_with(bool console)
{
    // A write past the file-size limit fails (EFBIG) and is reported as a
    // write that fails, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (const char* path = std::getenv(trace_variable); path && *path) {
        trace_path = path;
        const int fd = fileio::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
        trace_file = fd < 0 ? nullptr : ::fdopen(fd, "a");
        if (!trace_file)
            fail_start(text::shown(path) + ": cannot open trace file: " + fileio::open_error_text(errno));
    }
    deferred = true;
    console_when_none = console;
    std::atexit(finish_at_exit);
    // This machine's console is taken at once: its keys are not echoed from
    // the start.
    if (console && !backend_selected())
        open_deferred();
}

}  // namespace

void start() { start_with(false); }
void start_console() { start_with(true); }

void install(backend* b) { install(b, b ? b->fault_source() : nullptr); }

void install(backend* b, faults* f)
{
    current = b;
    layer = f ? f : &no_faults;
    port_address = 0;
}
backend* active() { return current; }

void trace_capture(bool on)
{
    capturing = on;
    captured.clear();
}

std::vector<std::string> trace_take()
{
    std::vector<std::string> lines;
    lines.swap(captured);
    return lines;
}

// --- The PCI BIOS on top of the backend -------------------------------------
//
// The fault layer is asked first: an answer it gives is the call's answer.
// Otherwise as a PC's PCI BIOS answers (PCI BIOS Specification): an access
// at a register that is not a multiple of its width is refused with
// BAD_REGISTER_NUMBER and reaches nothing; a read where no function answers
// gives all ones with success, and a write there is dropped with success.
// An access that the backend could not make answers as a register the BIOS
// cannot reach: BAD_REGISTER_NUMBER, carry set, nothing stored.

namespace {

bios_read bios_config_read(backend& b, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    if (const std::optional<bios_read> r = layer->intercept_read(width, bus, devfn, where))
        return *r;
    if (!aligned_access(width, where))
        return {bad_register_number, true, 0};
    const cfg_value v = b.config_read(width, bus, devfn, where);
    switch (v.result) {
    case access::done: return {0, false, v.value & width_mask(width)};
    case access::no_function: return {0, false, width_mask(width)};
    case access::failed: break;
    }
    return {bad_register_number, true, 0};
}

bios_status bios_config_write(backend& b, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                              std::uint32_t value)
{
    if (const std::optional<bios_status> r = layer->intercept_write(width, bus, devfn, where, value))
        return *r;
    if (!aligned_access(width, where))
        return {bad_register_number, true};
    if (b.config_write(width, bus, devfn, where, value & width_mask(width)) == access::failed)
        return {bad_register_number, true};
    return {};
}

// A function answers where its vendor ID reads as something other than
// 0xFFFF.  The answering functions in ascending bus/devfn order, with their
// dword 0.
struct answering_function {
    std::uint8_t bus;
    std::uint8_t devfn;
    std::uint32_t id;  // device ID in bits 31:16, vendor ID in 15:0
};

std::vector<answering_function> answering(backend& b)
{
    std::vector<pci_address> addresses = b.functions();
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::vector<answering_function> found;
    for (const pci_address a : addresses) {
        const auto bus = static_cast<std::uint8_t>(a >> 8);
        const auto devfn = static_cast<std::uint8_t>(a);
        const cfg_value id = b.config_read(4, bus, devfn, cfg::vendor_id);
        if (id.result == access::done && (id.value & 0xFFFF) != 0xFFFF)
            found.push_back({bus, devfn, id.value});
    }
    return found;
}

// The `index`-th answering function (from 0) that `match` accepts.
template <class Match>
bios_find find_nth(backend& b, std::uint16_t index, Match match)
{
    unsigned seen = 0;
    for (const answering_function& f : answering(b))
        if (match(f) && seen++ == index)
            return {0, false, f.bus, f.devfn};
    return {device_not_found, true, 0, 0};
}

bios_find bios_find_device(backend& b, std::uint16_t vendor, std::uint16_t device, std::uint16_t index)
{
    if (const std::optional<bios_find> r = layer->intercept_find_device(vendor, device, index))
        return *r;
    if (vendor == 0xFFFF)
        return {bad_vendor_id, true, 0, 0};
    const std::uint32_t id = static_cast<std::uint32_t>(device) << 16 | vendor;
    return find_nth(b, index, [&](const answering_function& f) { return f.id == id; });
}

// The class code is compared in its low 24 bits with configuration bytes
// 0x09 to 0x0B.
bios_find bios_find_class(backend& b, std::uint32_t class_code, std::uint16_t index)
{
    if (const std::optional<bios_find> r = layer->intercept_find_class(class_code, index))
        return *r;
    return find_nth(b, index, [&](const answering_function& f) {
        const cfg_value c = b.config_read(4, f.bus, f.devfn, cfg::class_rev);
        return c.result == access::done && c.value >> 8 == (class_code & 0xFFFFFF);
    });
}

bios_present bios_installation_check(backend& b)
{
    if (const std::optional<bios_present> r = layer->intercept_present())
        return *r;
    const bios_identity id = b.identity();
    std::uint8_t last = 0;
    if (id.last_bus)
        last = *id.last_bus;
    else
        for (const answering_function& f : answering(b))
            last = std::max(last, f.bus);
    return {false, id.ah, id.edx, id.mechanisms, id.major, id.minor, last};
}

// Mechanism #1: the address dword's bus, devfn and register (bits 1:0 do
// not count); the data port reaches configuration space only while its
// enable bit is set, and reads all ones otherwise, as any other port does.
std::uint8_t latched_bus() { return static_cast<std::uint8_t>(port_address >> 16); }
std::uint8_t latched_devfn() { return static_cast<std::uint8_t>(port_address >> 8); }
std::uint8_t latched_register() { return static_cast<std::uint8_t>(port_address & 0xFC); }
bool data_port_enabled(std::uint16_t port) { return port == config_data_port && (port_address & config_enable_bit); }

void mechanism1_out(backend& b, std::uint16_t port, std::uint32_t value)
{
    if (port == config_address_port)
        port_address = value;
    else if (data_port_enabled(port))
        b.config_write(4, latched_bus(), latched_devfn(), latched_register(), value);
}

std::uint32_t mechanism1_in(backend& b, std::uint16_t port)
{
    if (port == config_address_port)
        return port_address;
    if (data_port_enabled(port)) {
        const cfg_value v = b.config_read(4, latched_bus(), latched_devfn(), latched_register());
        if (v.result == access::done)
            return v.value;
    }
    return 0xFFFFFFFF;
}

}  // namespace

// --- Operations -----------------------------------------------------------------

bios_read cfg_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    const bios_read r = bios_config_read(need(), width, bus, devfn, where);
    if (!r.carry && r.ah == 0)
        trace("cfg rd %d %02x:%02x.%x %02x st=%02x cf=%d v=%0*x", width, bus, devfn >> 3, devfn & 7, where, r.ah,
              r.carry, digits(width), r.value);
    else
        trace("cfg rd %d %02x:%02x.%x %02x st=%02x cf=%d v=-", width, bus, devfn >> 3, devfn & 7, where, r.ah, r.carry);
    return r;
}

bios_status cfg_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value)
{
    const bios_status r = bios_config_write(need(), width, bus, devfn, where, value);
    trace("cfg wr %d %02x:%02x.%x %02x v=%0*x st=%02x cf=%d", width, bus, devfn >> 3, devfn & 7, where, digits(width),
          value & width_mask(width), r.ah, r.carry);
    return r;
}

namespace {
void trace_find(const char* what, const bios_find& r)
{
    if (!r.carry && r.ah == 0)
        trace("find %s st=%02x -> %02x:%02x", what, r.ah, r.bus, r.devfn);
    else
        trace("find %s st=%02x", what, r.ah);
}
}  // namespace

bios_find find_device(std::uint16_t vendor, std::uint16_t device, std::uint16_t index)
{
    const bios_find r = bios_find_device(need(), vendor, device, index);
    char what[32];
    std::snprintf(what, sizeof what, "dev %04x %04x %x", vendor, device, index);
    trace_find(what, r);
    return r;
}

bios_find find_class(std::uint32_t class_code, std::uint16_t index)
{
    const bios_find r = bios_find_class(need(), class_code, index);
    char what[32];
    std::snprintf(what, sizeof what, "class %06x %x", class_code, index);
    trace_find(what, r);
    return r;
}

bios_present present()
{
    const bios_present r = bios_installation_check(need());
    trace("present st=%02x cf=%d", r.ah, r.carry);
    return r;
}

void port_out32(std::uint16_t port, std::uint32_t value)
{
    mechanism1_out(need(), port, value);
    trace("port out %x %08x", port, value);
}

std::uint32_t port_in32(std::uint16_t port)
{
    const std::uint32_t value = mechanism1_in(need(), port);
    trace("port in %x %08x", port, value);
    return value;
}

void wait_ms(std::uint32_t ms)
{
    backend& b = need();
    trace("wait %u", ms);
    b.wait_ms(ms);
}

bool key_hit()
{
    const bool hit = need().key_hit();
    trace("key hit %d", hit);
    return hit;
}

int key_read()
{
    const int code = need().key_read();
    trace("key read %02x", code);
    return code;
}

std::uint8_t bios_read8(std::uint32_t phys)
{
    if (phys < bios_area_start || phys >= bios_area_end)
        return 0;
    return need().bios_area_byte(phys);
}

std::uint32_t bios_read32(std::uint32_t phys)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | bios_read8(phys + static_cast<std::uint32_t>(i));
    return value;
}

void* alloc(std::size_t size, const char* tag)
{
    // The heap alone needs no backend: the fault layer (which may make the
    // allocation fail) is asked only when a backend is open or selected.
    const bool heap_alone = !current && deferred && !backend_selected();
    bool allowed = true;
    if (!heap_alone) {
        need();  // opens the selected backend, and with it its fault layer
        allowed = layer->alloc_allowed(tag);
    }
    trace("alloc %s %s", tag, allowed ? "ok" : "fail");
    return allowed ? std::calloc(1, size) : nullptr;
}

void release(void* p) { std::free(p); }

}  // namespace platform
