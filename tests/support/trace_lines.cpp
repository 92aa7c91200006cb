/*
 * Reads a platform trace back in layers. Each text line is parsed into an entry, access_of turns
 * entries from the BIOS path or the ports into one form of configuration access, and
 * register_accesses decodes those at the tunnel offset into register reads and writes. The upper
 * two layers carry state from line to line (the port address latch and the pending register
 * selection), so a trace must be processed whole and in order. The line builders at the end
 * produce the same format for expected traces.
 */
#include "trace_lines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace trace_lines {

lines split_lines(const std::string& text)
{
    lines out;
    std::istringstream in(text);
    // A final newline adds no empty line, but a carriage return would stay in the line.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string slot_name(int bus, int dev, int fn)
{
    char s[16];
    // The masks keep each field within its PCI range, so the text is always seven characters long.
    std::snprintf(s, sizeof s, "%02x:%02x.%x", bus & 0xFF, dev & 0x1F, fn & 7);
    return s;
}

entry parse(const std::string& line)
{
    entry e;
    e.line = line;
    unsigned width = 0, bus = 0, dev = 0, fn = 0, where = 0, status = 0, carry = 0, value = 0, port = 0;
    char text[2][64] = {};
    int n = 0;
    // The sscanf conversions need unsigned targets, hence the locals that are copied into the
    // signed fields here.
    auto cfg_address = [&] {
        e.width = static_cast<int>(width);
        e.bus = static_cast<int>(bus);
        e.dev = static_cast<int>(dev);
        e.fn = static_cast<int>(fn);
        e.where = static_cast<int>(where);
        e.status = static_cast<int>(status);
        e.carry = carry != 0;
    };
    bool parsed = true;
    if (line.rfind("cfg rd ", 0) == 0) {
        e.what = entry::kind::cfg_read;
        // %n is not counted in the result, so seven conversions are expected. `n` stays 0 unless
        // the literal "v=" matched too, and otherwise holds the position where the value starts.
        parsed = std::sscanf(line.c_str(), "cfg rd %u %x:%x.%x %x st=%x cf=%u v=%n", &width, &bus, &dev, &fn, &where,
                             &status, &carry, &n) == 7 &&
                 n > 0;
        // A lone "-" marks a read that returned no value: the line is valid, but has_value stays
        // false.
        if (parsed && line.compare(static_cast<std::size_t>(n), std::string::npos, "-") != 0) {
            parsed = std::sscanf(line.c_str() + n, "%x", &value) == 1;
            e.has_value = true;
        }
        cfg_address();
    } else if (line.rfind("cfg wr ", 0) == 0) {
        e.what = entry::kind::cfg_write;
        parsed = std::sscanf(line.c_str(), "cfg wr %u %x:%x.%x %x v=%x st=%x cf=%u", &width, &bus, &dev, &fn, &where,
                             &value, &status, &carry) == 8;
        e.has_value = true;
        cfg_address();
    } else if (line.rfind("port ", 0) == 0) {
        parsed = std::sscanf(line.c_str(), "port %63s %x %x", text[0], &port, &value) == 3 &&
                 (std::string(text[0]) == "out" || std::string(text[0]) == "in");
        e.what = std::string(text[0]) == "in" ? entry::kind::port_in : entry::kind::port_out;
        e.port = static_cast<int>(port);
    } else if (line.rfind("wait ", 0) == 0) {
        e.what = entry::kind::wait;
        parsed = std::sscanf(line.c_str(), "wait %u", &value) == 1;
    } else if (line.rfind("key hit ", 0) == 0) {
        e.what = entry::kind::key_hit;
        parsed = std::sscanf(line.c_str(), "key hit %u", &value) == 1;
    } else if (line.rfind("key read ", 0) == 0) {
        e.what = entry::kind::key_read;
        parsed = std::sscanf(line.c_str(), "key read %x", &value) == 1;
    } else if (line.rfind("alloc ", 0) == 0) {
        e.what = entry::kind::alloc;
        parsed = std::sscanf(line.c_str(), "alloc %63s %63s", text[0], text[1]) == 2;
        e.tag = text[0];
        e.ok = std::string(text[1]) == "ok";
    } else if (line.rfind("find ", 0) == 0) {
        e.what = entry::kind::find;
    } else if (line.rfind("present ", 0) == 0) {
        e.what = entry::kind::present;
    }
    // A line with an unknown prefix does not fail; it keeps the kind `other`. Lines starting "find
    // " and "present " are recognised by prefix alone.
    if (!parsed)
        throw std::invalid_argument("unreadable trace line: " + line);
    e.value = value;
    return e;
}

std::vector<entry> parse(const lines& trace)
{
    std::vector<entry> out;
    out.reserve(trace.size());
    for (const std::string& l : trace)
        out.push_back(parse(l));
    return out;
}

lines lines_starting(const lines& trace, const std::string& prefix)
{
    lines out;
    for (const std::string& l : trace)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

std::size_t count_lines(const lines& trace, const std::string& prefix)
{
    return static_cast<std::size_t>(
        std::count_if(trace.begin(), trace.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The caller must pass the same `address` for every entry of a trace, in order, because a data
// port access gets its target from the last write to 0xCF8.
std::optional<access> access_of(const entry& e, std::uint32_t& address)
{
    if (e.is_cfg())
        return access{false, e.what == entry::kind::cfg_write, e.width, e.bus, e.dev, e.fn, e.where, e.value,
                      e.has_value, e.line};
    // With 0x80023838 latched, an access to port 0xCFC is bus 2, device 7, function 0, offset
    // 0x38; port 0xCFE would make the offset 0x3A. The address write itself yields no access, and
    // port accesses are given width 4 because their trace lines carry none.
    if (e.what == entry::kind::port_out && e.port == 0xCF8)
        address = e.value;
    else if (e.is_port() && e.port >= 0xCFC && e.port <= 0xCFF)
        return access{true, e.what == entry::kind::port_out, 4, static_cast<int>(address >> 16 & 0xFF),
                      static_cast<int>(address >> 11 & 0x1F), static_cast<int>(address >> 8 & 7),
                      static_cast<int>(address & 0xFC) + (e.port - 0xCFC), e.value, true, e.line};
    return std::nullopt;
}

std::vector<access> config_accesses(const lines& trace)
{
    std::vector<access> out;
    std::uint32_t address = 0;
    for (const entry& e : parse(trace))
        if (const std::optional<access> a = access_of(e, address))
            out.push_back(*a);
    return out;
}

std::vector<config_read> config_reads(const lines& trace)
{
    std::vector<config_read> out;
    // Port accesses are not included, but failed reads are. Device 7, function 1 is packed as
    // devfn 0x39.
    for (const entry& e : parse(trace))
        if (e.what == entry::kind::cfg_read)
            out.push_back({e.width, static_cast<std::uint8_t>(e.bus), static_cast<std::uint8_t>(e.dev << 3 | e.fn),
                           static_cast<std::uint8_t>(e.where)});
    return out;
}

std::size_t config_writes(const lines& trace)
{
    const std::vector<access> all = config_accesses(trace);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const access& a) { return a.write; }));
}

bool any_config_access(const lines& trace)
{
    // Any port line counts, even an address write with no data access after it.
    for (const entry& e : parse(trace))
        if (e.is_cfg() || e.is_port())
            return true;
    return false;
}

std::vector<register_access> register_accesses(const lines& trace)
{
    using kind = register_access::kind;
    std::vector<register_access> out;
    // Each path and slot has its own pending selection, so accesses to another slot in between do
    // not disturb it.
    std::map<std::pair<bool, std::string>, int> selected;  // by path and slot
    std::uint32_t address = 0;
    for (const entry& e : parse(trace)) {
        // A wait leaves the pending selections alone, as do accesses outside the tunnel below.
        if (e.what == entry::kind::wait) {
            out.push_back({kind::wait, false, "", -1, e.value, e.line});
            continue;
        }
        const std::optional<access> found = access_of(e, address);
        if (!found)
            continue;
        const access& a = *found;
        if (a.width != 4 || a.where != tunnel_offset) {
            out.push_back({kind::other, a.io, a.slot(), -1, a.value, a.line});
            continue;
        }
        // Every tunnel word uses up the selection, and only a select word sets a new one. After
        // 0xA05, the word 0x3FF is a write of 0xFF to register 5; a second data word straight
        // after it would get register -1.
        int& sel = selected.try_emplace({a.io, a.slot()}, -1).first->second;
        const int reg = sel;
        sel = -1;
        if (!a.write) {
            // The value read is not kept in the record; it remains in the traced line.
            out.push_back({kind::read, a.io, a.slot(), reg, 0, a.line});
        } else if ((a.value & ~0xFFu) == 0xA00) {
            sel = static_cast<int>(a.value & 0xFF);
        } else if ((a.value & ~0xFFu) == 0x300) {
            out.push_back({kind::write, a.io, a.slot(), reg, a.value & 0xFF, a.line});
        } else if (a.value != 0x500) {
            out.push_back({kind::other, a.io, a.slot(), -1, a.value, a.line});
        }
    }
    return out;
}

lines register_view(const lines& trace)
{
    lines out;
    for (const register_access& r : register_accesses(trace)) {
        char text[32];
        const char* path = r.io ? "io " : "";
        switch (r.what) {
        case register_access::kind::read: std::snprintf(text, sizeof text, "%srd %d", path, r.reg); break;
        case register_access::kind::write:
            std::snprintf(text, sizeof text, "%swr %d %02x", path, r.reg, r.value);
            break;
        case register_access::kind::wait:
        // `continue` belongs to the loop, not the switch, so the unset `text` is never appended.
        case register_access::kind::other: out.push_back(r.line); continue;
        }
        out.emplace_back(text);
    }
    return out;
}

lines register_writes(const lines& trace, const std::string& slot, int reg)
{
    lines words;
    // Only the BIOS path is matched; the same write through the ports is passed over.
    for (const register_access& r : register_accesses(trace))
        if (r.what == register_access::kind::write && !r.io && r.slot == slot && r.reg == reg) {
            char text[8];
            std::snprintf(text, sizeof text, "3%02x", r.value);
            words.emplace_back(text);
        }
    return words;
}

std::string cfg_read_line(int width, const std::string& slot, int where, std::uint32_t value, int status)
{
    char s[80];
    // Any nonzero status sets the carry and prints "-", so `value` is then ignored. Otherwise the
    // value has two hex digits per byte: width 2 prints 0x1 as "0001".
    if (status)
        std::snprintf(s, sizeof s, "cfg rd %d %s %02x st=%02x cf=1 v=-", width, slot.c_str(), where, status);
    else
        std::snprintf(s, sizeof s, "cfg rd %d %s %02x st=00 cf=0 v=%0*x", width, slot.c_str(), where, 2 * width,
                      value);
    return s;
}

std::string cfg_write_line(int width, const std::string& slot, int where, std::uint32_t value, int status)
{
    char s[80];
    // Unlike a failed read, a failed write still shows its value, since that was known beforehand.
    std::snprintf(s, sizeof s, "cfg wr %d %s %02x v=%0*x st=%02x cf=%d", width, slot.c_str(), where, 2 * width, value,
                  status, status != 0);
    return s;
}

}  // namespace trace_lines
