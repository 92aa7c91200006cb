// The platform trace read back: each line parsed into a record, the
// configuration accesses of both paths (PCI BIOS calls and ports
// 0xCF8/0xCFC) at their address, the extender's register tunnel seen as
// register reads and writes, and the filters the tests compare: the one
// reading of the trace for the tests (and the benchmarks).
#ifndef TVK48R_TESTS_TRACE_LINES_H
#define TVK48R_TESTS_TRACE_LINES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trace_lines {

using lines = std::vector<std::string>;

lines split_lines(const std::string& text);

// "02:07.0"
std::string slot_name(int bus, int dev, int fn);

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
entry parse(const std::string& line);

std::vector<entry> parse(const lines& trace);

// --- Filters on the lines as traced --------------------------------------------

lines lines_starting(const lines& trace, const std::string& prefix);

std::size_t count_lines(const lines& trace, const std::string& prefix);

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
std::optional<access> access_of(const entry& e, std::uint32_t& address);

std::vector<access> config_accesses(const lines& trace);

// The address of every PCI BIOS configuration read of a trace, in order.
struct config_read {
    int width;
    std::uint8_t bus, devfn, where;
};

std::vector<config_read> config_reads(const lines& trace);

// Configuration writes on either path.
std::size_t config_writes(const lines& trace);

bool any_config_access(const lines& trace);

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
std::vector<register_access> register_accesses(const lines& trace);

// The register accesses in short: "rd R" and "wr R BB" on the PCI BIOS path,
// "io rd R" and "io wr R BB" on the ports, "wait MS"; anything else as
// traced.
lines register_view(const lines& trace);

// The data words written to register `reg` at `slot` ("00:05.0") on the PCI
// BIOS path, in order, as three hex digits ("303").
lines register_writes(const lines& trace, const std::string& slot, int reg);

// --- Lines as the platform traces them, for expected traces -------------------------

std::string cfg_read_line(int width, const std::string& slot, int where, std::uint32_t value, int status = 0);

std::string cfg_write_line(int width, const std::string& slot, int where, std::uint32_t value, int status = 0);

}  // namespace trace_lines

#endif
