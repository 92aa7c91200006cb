// The platform trace read back: each line parsed into a record, the
// configuration accesses of both paths (PCI BIOS calls and ports
// 0xCF8/0xCFC) at their address, the extender's register tunnel seen as
// register reads and writes, and the filters the tests compare: the one
// reading of the trace for the tests (and the benchmarks).
#ifndef TVK48R_TESTS_TRACE_LINES_H
#define TVK48R_TESTS_TRACE_LINES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trace_lines {

using lines = std::vector<std::string>;

inline lines split_lines(const std::string& text)
{
    lines out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "02:07.0"
inline std::string slot_name(int bus, int dev, int fn)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02x:%02x.%x", bus & 0xFF, dev & 0x1F, fn & 7);
    return s;
}

// One trace line.  The fields a kind of line does not carry stay 0.
struct entry {
    enum class kind { cfg_read, cfg_write, port_out, port_in, wait, key_hit, key_read, alloc, find, present, other };
    kind what = kind::other;
    std::string line;  // as traced

    // Configuration accesses: width, address, status and carry; the value
    // written, or read (none after a failed read).
    int width = 0;
    int bus = 0, dev = 0, fn = 0, where = 0;
    int status = 0;
    bool carry = false;
    bool has_value = false;
    std::uint32_t value = 0;  // also: the port value, the ms waited, the key code, a key hit (1)

    int port = 0;
    std::string tag;  // allocation tag
    bool ok = false;  // allocation allowed

    bool is_cfg() const { return what == kind::cfg_read || what == kind::cfg_write; }
    bool is_port() const { return what == kind::port_out || what == kind::port_in; }
    std::string slot() const { return slot_name(bus, dev, fn); }
};

// Parses one line as platform/platform.cpp traces it.  A line of a known
// kind that does not parse throws (a test reports it as its failure).
inline entry parse(const std::string& line)
{
    entry e;
    e.line = line;
    unsigned width = 0, bus = 0, dev = 0, fn = 0, where = 0, status = 0, carry = 0, value = 0, port = 0;
    char text[2][64] = {};
    int n = 0;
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
        parsed = std::sscanf(line.c_str(), "cfg rd %u %x:%x.%x %x st=%x cf=%u v=%n", &width, &bus, &dev, &fn, &where,
                             &status, &carry, &n) == 7 &&
                 n > 0;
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
    if (!parsed)
        throw std::invalid_argument("unreadable trace line: " + line);
    e.value = value;
    return e;
}

inline std::vector<entry> parse(const lines& trace)
{
    std::vector<entry> out;
    out.reserve(trace.size());
    for (const std::string& l : trace)
        out.push_back(parse(l));
    return out;
}

// --- Filters on the lines as traced --------------------------------------------

inline lines lines_starting(const lines& trace, const std::string& prefix)
{
    lines out;
    for (const std::string& l : trace)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

inline std::size_t count_lines(const lines& trace, const std::string& prefix)
{
    return static_cast<std::size_t>(
        std::count_if(trace.begin(), trace.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// --- Configuration accesses on either path ---------------------------------------

// A configuration access, on the PCI BIOS path or through the ports (where
// the address is the one last written to 0xCF8).
struct access {
    bool io = false;  // through the ports
    bool write = false;
    int width = 4;
    int bus = 0, dev = 0, fn = 0, where = 0;
    std::uint32_t value = 0;
    bool has_value = false;
    std::string line;  // the data line as traced

    std::string slot() const { return slot_name(bus, dev, fn); }
};

// The access an entry makes, if any; `address` is the port latch, set by
// writes to 0xCF8.
inline std::optional<access> access_of(const entry& e, std::uint32_t& address)
{
    if (e.is_cfg())
        return access{false, e.what == entry::kind::cfg_write, e.width, e.bus, e.dev, e.fn, e.where, e.value,
                      e.has_value, e.line};
    if (e.what == entry::kind::port_out && e.port == 0xCF8)
        address = e.value;
    else if (e.is_port() && e.port >= 0xCFC && e.port <= 0xCFF)
        return access{true, e.what == entry::kind::port_out, 4, static_cast<int>(address >> 16 & 0xFF),
                      static_cast<int>(address >> 11 & 0x1F), static_cast<int>(address >> 8 & 7),
                      static_cast<int>(address & 0xFC) + (e.port - 0xCFC), e.value, true, e.line};
    return std::nullopt;
}

inline std::vector<access> config_accesses(const lines& trace)
{
    std::vector<access> out;
    std::uint32_t address = 0;
    for (const entry& e : parse(trace))
        if (const std::optional<access> a = access_of(e, address))
            out.push_back(*a);
    return out;
}

// The address of every PCI BIOS configuration read of a trace, in order.
struct config_read {
    int width;
    std::uint8_t bus, devfn, where;
};

inline std::vector<config_read> config_reads(const lines& trace)
{
    std::vector<config_read> out;
    for (const entry& e : parse(trace))
        if (e.what == entry::kind::cfg_read)
            out.push_back({e.width, static_cast<std::uint8_t>(e.bus), static_cast<std::uint8_t>(e.dev << 3 | e.fn),
                           static_cast<std::uint8_t>(e.where)});
    return out;
}

// Configuration writes on either path.
inline std::size_t config_writes(const lines& trace)
{
    const std::vector<access> all = config_accesses(trace);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const access& a) { return a.write; }));
}

inline bool any_config_access(const lines& trace)
{
    for (const entry& e : parse(trace))
        if (e.is_cfg() || e.is_port())
            return true;
    return false;
}

// --- The extender's register tunnel -----------------------------------------------

// The tunnel: 32-bit accesses at offset 0x38 of the slot.  A select word
// 0xA0R chooses register R; a data word 0x3BB written or a read right after
// it is an access to R; 0x500 is idle.
inline constexpr int tunnel_offset = 0x38;

struct register_access {
    enum class kind { read, write, wait, other } what = kind::other;
    bool io = false;  // through the ports
    std::string slot;
    int reg = -1;             // -1 when no select word came just before
    std::uint32_t value = 0;  // the byte written; the ms waited
    std::string line;         // as traced
};

// The register accesses and waits of a trace, in order.  Idle and select
// words, port addresses and every other kind of line are dropped; a
// configuration access that is not a tunnel word comes as `other`.
inline std::vector<register_access> register_accesses(const lines& trace)
{
    using kind = register_access::kind;
    std::vector<register_access> out;
    std::map<std::pair<bool, std::string>, int> selected;  // by path and slot
    std::uint32_t address = 0;
    for (const entry& e : parse(trace)) {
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
        int& sel = selected.try_emplace({a.io, a.slot()}, -1).first->second;
        const int reg = sel;
        sel = -1;
        if (!a.write) {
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

// The register accesses in short: "rd R" and "wr R BB" on the PCI BIOS path,
// "io rd R" and "io wr R BB" on the ports, "wait MS"; anything else as
// traced.
inline lines register_view(const lines& trace)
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
        case register_access::kind::other: out.push_back(r.line); continue;
        }
        out.emplace_back(text);
    }
    return out;
}

// The data words written to register `reg` at `slot` ("00:05.0") on the PCI
// BIOS path, in order, as three hex digits ("303").
inline lines register_writes(const lines& trace, const std::string& slot, int reg)
{
    lines words;
    for (const register_access& r : register_accesses(trace))
        if (r.what == register_access::kind::write && !r.io && r.slot == slot && r.reg == reg) {
            char text[8];
            std::snprintf(text, sizeof text, "3%02x", r.value);
            words.emplace_back(text);
        }
    return words;
}

// --- Lines as the platform traces them, for expected traces -------------------------

inline std::string cfg_read_line(int width, const std::string& slot, int where, std::uint32_t value, int status = 0)
{
    char s[80];
    if (status)
        std::snprintf(s, sizeof s, "cfg rd %d %s %02x st=%02x cf=1 v=-", width, slot.c_str(), where, status);
    else
        std::snprintf(s, sizeof s, "cfg rd %d %s %02x st=00 cf=0 v=%0*x", width, slot.c_str(), where, 2 * width,
                      value);
    return s;
}

inline std::string cfg_write_line(int width, const std::string& slot, int where, std::uint32_t value, int status = 0)
{
    char s[80];
    std::snprintf(s, sizeof s, "cfg wr %d %s %02x v=%0*x st=%02x cf=%d", width, slot.c_str(), where, 2 * width, value,
                  status, status != 0);
    return s;
}

}  // namespace trace_lines

#endif
