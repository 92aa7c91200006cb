// Platform layer front: backend selection, dispatch and the trace.
#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "station.h"

namespace platform {
namespace {

backend* current = nullptr;
std::unique_ptr<backend> owned;  // the backend that `start` loaded
std::FILE* trace_file = nullptr;
bool capturing = false;
std::vector<std::string> captured;

backend& need()
{
    if (!current) {
        std::fprintf(stderr, "tvk48r: platform operation with no backend installed\n");
        std::abort();
    }
    return *current;
}

[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...)
{
    if (!trace_file && !capturing)
        return;
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (trace_file) {
        std::fprintf(trace_file, "%s\n", line);
        std::fflush(trace_file);
    }
    if (capturing)
        captured.emplace_back(line);
}

// Digits of a configuration value of `width` bytes.
int digits(int width) { return width == 1 || width == 2 ? 2 * width : 8; }

void fail_start(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(platform_failure_status);
}

void finish_at_exit()
{
    std::string error;
    const bool kept = owned->finish(error);
    if (trace_file)
        std::fclose(trace_file);
    trace_file = nullptr;
    if (!kept) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
        _exit(platform_failure_status);
    }
}

}  // namespace

void start()
{
    const char* station = std::getenv(station_variable);
    if (!station || !*station)
        fail_start(std::string("no platform backend selected: set ") + station_variable +
                   " to a station file to run on the simulated test station (see docs/station.md)");
    std::string error;
    std::unique_ptr<sim::station> loaded = sim::station::load(station, error);
    if (!loaded)
        fail_start(error);
    if (const char* path = std::getenv(trace_variable); path && *path) {
        trace_file = std::fopen(path, "a");
        if (!trace_file)
            fail_start(std::string(path) + ": cannot open trace file: " + std::strerror(errno));
    }
    owned = std::move(loaded);
    current = owned.get();
    std::atexit(finish_at_exit);
}

void install(backend* b) { current = b; }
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

bios_read cfg_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    const bios_read r = need().cfg_read(width, bus, devfn, where);
    if (!r.carry && r.ah == 0)
        trace("cfg rd %d %02x:%02x.%x %02x st=%02x cf=%d v=%0*x", width, bus, devfn >> 3, devfn & 7, where, r.ah,
              r.carry, digits(width), r.value);
    else
        trace("cfg rd %d %02x:%02x.%x %02x st=%02x cf=%d v=-", width, bus, devfn >> 3, devfn & 7, where, r.ah, r.carry);
    return r;
}

bios_status cfg_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value)
{
    const bios_status r = need().cfg_write(width, bus, devfn, where, value);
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
    const bios_find r = need().find_device(vendor, device, index);
    char what[32];
    std::snprintf(what, sizeof what, "dev %04x %04x %x", vendor, device, index);
    trace_find(what, r);
    return r;
}

bios_find find_class(std::uint32_t class_code, std::uint16_t index)
{
    const bios_find r = need().find_class(class_code, index);
    char what[32];
    std::snprintf(what, sizeof what, "class %06x %x", class_code, index);
    trace_find(what, r);
    return r;
}

bios_present present()
{
    const bios_present r = need().present();
    trace("present st=%02x cf=%d", r.ah, r.carry);
    return r;
}

void port_out32(std::uint16_t port, std::uint32_t value)
{
    need().port_out32(port, value);
    trace("port out %x %08x", port, value);
}

std::uint32_t port_in32(std::uint16_t port)
{
    const std::uint32_t value = need().port_in32(port);
    trace("port in %x %08x", port, value);
    return value;
}

void wait_ms(std::uint32_t ms)
{
    trace("wait %u", ms);
    need().wait_ms(ms);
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
    const bool allowed = need().alloc_allowed(tag);
    trace("alloc %s %s", tag, allowed ? "ok" : "fail");
    return allowed ? std::calloc(1, size) : nullptr;
}

void release(void* p) { std::free(p); }

}  // namespace platform
