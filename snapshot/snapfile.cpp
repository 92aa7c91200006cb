// Snapshot files: saving one function's configuration space into a text file
// and writing a snapshot back with a read-back check.
//
// A snapshot file has 65 lines, each ending in CR LF: the bus number and the
// devfn in decimal ("%d %d "), then the 64 configuration dwords in ascending
// order as "0x%.8lX".
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include <pci>

#include "open_file.h"
#include "pci_cfg.h"
#include "replace_file.h"
#include "tunnel_regs.h"

namespace {

constexpr int dword_count = cfg::space_size / 4;
constexpr int header_dwords = cfg::header_size / 4;
// The names the routines take fit a buffer of this many characters.
constexpr std::size_t name_capacity = 255;

constexpr int command_position = cfg::command / 4;
constexpr int io_limit_position = cfg::io_base / 4;  // type 1: I/O base and limit, secondary status
constexpr int tunnel_position = tunnel::offset / 4;
constexpr u32 enable_bits = cfg::command_io | cfg::command_memory | cfg::command_master;
constexpr u32 absent = 0xFFFFFFFF;

using dwords = std::array<u32, dword_count>;

// The name a routine works with: "default.cfg" for fewer than two
// characters; none for a name longer than the routines' name buffer.
std::optional<std::string> settle_name(const char* filename)
{
    if (!filename || std::strlen(filename) < 2)
        return std::string("default.cfg");
    if (std::strlen(filename) > name_capacity)
        return std::nullopt;
    return std::string(filename);
}

// Writes the snapshot file.  The new file is made before anything is read,
// so a save that cannot be made reads nothing; the whole text then replaces
// the file, and a save that fails leaves the old file as it was.
int save(struct pci_dev* dev, const char* filename, dwords (*source)(const pci_dev&))
{
    const std::optional<std::string> name = settle_name(filename);
    if (!dev || !dev->bus) {
        std::fputs("Write PCICFG to File Failed : Device Don't Exist!\n", stdout);
        return 2;
    }
    fileio::prepared_file file;
    bool saved = name && fileio::prepare_replacement(*name, file);
    if (saved) {
        const dwords values = source(*dev);
        char line[32];
        std::snprintf(line, sizeof line, "%d %d \r\n", int{dev->bus->number}, static_cast<int>(dev->devfn));
        std::string text = line;
        for (const u32 v : values) {
            std::snprintf(line, sizeof line, "0x%.8lX\r\n", static_cast<unsigned long>(v));
            text += line;
        }
        saved = static_cast<bool>(fileio::commit_replacement(file, text));
    }
    if (!saved) {
        std::fputs("Write PCICFG to File Failed : Can't Open File!\n", stdout);
        return 1;
    }
    return 0;
}

dwords live_config(const pci_dev& dev)
{
    dwords values{};
    for (int pos = 0; pos < dword_count; ++pos) {
        u32 v = 0;  // a read that fails stores nothing: saved as 0
        pcibios_read_config_dword(dev.bus->number, static_cast<int>(dev.devfn & 0xFF), static_cast<u8>(4 * pos), &v);
        values[static_cast<std::size_t>(pos)] = v;
    }
    return values;
}

dwords scan_snapshot(const pci_dev& dev)
{
    dwords values{};
    std::copy(std::begin(dev.cfgbuf), std::end(dev.cfgbuf), values.begin());
    return values;
}

// The contents of a snapshot file, read by its reading rules.
struct snapshot {
    u8 bus = 0;
    u8 devfn = 0;
    dwords cfgbuf{};
};

// The largest file the save routines write has 778 bytes; a hand-edited one
// may have more white space.  What lies beyond this is not read.
constexpr std::size_t max_snapshot_size = 16384;

// Reads the next number of `text` from `at`: white space of any kind first,
// then a decimal number (`base` 10, low 8 bits kept by the caller) or a
// hexadecimal one with or without 0x (`base` 16).  False when there is no
// number there ("0x" without a digit after it is none) or it does not fit.
bool next_number(const std::string& text, std::size_t& at, int base, long long& value)
{
    const char* start = text.c_str() + at;
    const char* digits = start;
    while (std::isspace(static_cast<unsigned char>(*digits)))
        ++digits;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (base == 16 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') &&
        !std::isxdigit(static_cast<unsigned char>(digits[2])))
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(start, &end, base);
    if (end == start || errno == ERANGE)
        return false;
    at += static_cast<std::size_t>(end - start);
    return true;
}

// False when the file does not open, or is damaged: it ends before the 65th
// value, or holds something that is not a number where one is expected, and
// then nothing of it is used.  A dword value must fit in 32 bits.  What
// follows the 65th value is not read.  The file is opened by
// fileio::open_regular: a directory, FIFO or device does not open.
bool read_snapshot(const std::string& name, snapshot& out)
{
    std::string text;
    if (fileio::read_text(name, max_snapshot_size, text) != 0)
        return false;

    std::size_t at = 0;
    long long bus = 0;
    long long devfn = 0;
    if (!next_number(text, at, 10, bus) || !next_number(text, at, 10, devfn))
        return false;
    snapshot s;
    s.bus = static_cast<u8>(bus);
    s.devfn = static_cast<u8>(devfn);
    for (u32& v : s.cfgbuf) {
        long long value = 0;
        if (!next_number(text, at, 16, value) || value < 0 || value > 0xFFFFFFFFLL)
            return false;
        v = static_cast<u32>(value);
    }
    out = s;
    return true;
}

// Reads positions 0 to limit - 1 of the target back.  A read that fails is
// held as a mismatch of its own.
struct readback {
    dwords value{};
    std::array<bool, dword_count> failed{};
};

readback read_back(int bus, int devfn, int limit)
{
    readback rb;
    for (int pos = 0; pos < limit; ++pos) {
        const auto p = static_cast<std::size_t>(pos);
        rb.failed[p] = pcibios_read_config_dword(bus, devfn, static_cast<u8>(4 * pos), &rb.value[p]) != 0;
    }
    return rb;
}

// True, after printing the mismatch line, when position `pos` did not read
// back as saved.
bool mismatch(const dwords& saved, const readback& rb, int pos)
{
    const auto p = static_cast<std::size_t>(pos);
    if (!rb.failed[p] && rb.value[p] == saved[p])
        return false;
    if (rb.failed[p])
        std::printf("Error Pos[0x%.2X] CFG[0x%.8lX] RB[Read Failed]\n", unsigned(pos),
                    static_cast<unsigned long>(saved[p]));
    else
        std::printf("Error Pos[0x%.2X] CFG[0x%.8lX] RB[0x%.8lX]\n", unsigned(pos), static_cast<unsigned long>(saved[p]),
                    static_cast<unsigned long>(rb.value[p]));
    return true;
}

void write_dword(int bus, int devfn, int pos, u32 value)
{
    pcibios_write_config_dword(bus, devfn, static_cast<u8>(4 * pos), value);
}

}  // namespace

int StorePCICFGtoFileEx(struct pci_dev* dev, const char* filename) { return save(dev, filename, live_config); }

int StorePCICFGtoFile(struct pci_dev* dev, const char* filename) { return save(dev, filename, scan_snapshot); }

int CopyPCICFGfromFile(const char* filename, int restore_type)
{
    const std::optional<std::string> name = settle_name(filename);
    if (!name)
        return -1;
    snapshot file;
    if (!read_snapshot(*name, file))
        return -1;
    const int bus = file.bus;
    const int devfn = file.devfn;
    const dwords& cfgbuf = file.cfgbuf;

    int cfg_limit = restore_type == 0 ? header_dwords : restore_type == 1 ? dword_count : 0;

    u32 cardexist = absent;
    pcibios_read_config_dword(bus, devfn, cfg::vendor_id, &cardexist);
    if (cardexist == absent)
        return -1;
    // A class read that fails is no bridge.
    cardexist = 0;
    pcibios_read_config_dword(bus, devfn, cfg::class_rev, &cardexist);
    const bool isbridge = cfg::is_pci_bridge(cfg::class_of(cardexist));
    if (isbridge)
        cfg_limit = dword_count;

    std::fputs("Copy PCICFG Back!\n", stdout);
    for (int pos = 0; pos < cfg_limit; ++pos) {
        if (pos == tunnel_position)
            continue;
        const u32 saved = cfgbuf[static_cast<std::size_t>(pos)];
        write_dword(bus, devfn, pos, pos == command_position ? saved & ~enable_bits : saved);
    }
    write_dword(bus, devfn, command_position, cfgbuf[command_position] & 0x0000FFFF);

    const readback rb = read_back(bus, devfn, cfg_limit);
    int error_count = 0;
    for (int pos = 0; pos < std::min(cfg_limit, header_dwords); ++pos) {
        if (pos == command_position || pos == tunnel_position || (pos == io_limit_position && isbridge))
            continue;
        if (mismatch(cfgbuf, rb, pos))
            ++error_count;
    }
    return error_count;
}

int CopyPCICFG(struct pci_dev* dev)
{
    if (!dev || !dev->bus || dev->restore_type == 0)
        return -1;
    const int cfg_limit = dev->restore_type == 1 ? header_dwords : dev->restore_type == 2 ? dword_count : 0;
    const int bus = dev->bus->number;
    const int devfn = static_cast<int>(dev->devfn & 0xFF);
    const dwords cfgbuf = scan_snapshot(*dev);

    std::fputs("Copy PCICFG Back!\n", stdout);
    for (int pos = 0; pos < cfg_limit; ++pos) {
        const u32 saved = cfgbuf[static_cast<std::size_t>(pos)];
        write_dword(bus, devfn, pos, pos == command_position ? saved & ~enable_bits : saved);
    }
    write_dword(bus, devfn, command_position, cfgbuf[command_position]);

    const readback rb = read_back(bus, devfn, cfg_limit);
    int error_count = 0;
    for (int pos = 0; pos < cfg_limit; ++pos)
        if (mismatch(cfgbuf, rb, pos) && pos != command_position && pos < header_dwords)
            ++error_count;
    return error_count;
}
