// Station-file pieces and readings of the platform trace, for in-process
// tests as for program tests (station_builders.h adds the program runs).
#ifndef TVK48R_TESTS_STATION_PIECES_H
#define TVK48R_TESTS_STATION_PIECES_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_bytes.h"

namespace builders {

using nlohmann::json;
using lines = std::vector<std::string>;

inline lines split_lines(const std::string& text)
{
    lines out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A list given as a braced list of pieces.  A braced list of one JSON value
// is that value itself for some compilers (clang) and a list of one for
// others (GCC); the builders take either and make a list of it.
inline json as_list(json pieces)
{
    if (pieces.is_array())
        return pieces;
    if (pieces.is_null())
        return json::array();
    return json::array({std::move(pieces)});
}

// A PCI-to-PCI bridge 8086:244E with the given bus numbers.
inline cfg bridge(int primary, int secondary, int subordinate, std::uint8_t header = 0x01)
{
    return cfg(0x8086, 0x244E, 0x060400, header).buses(primary, secondary, subordinate);
}

// A function of `root` on its own bus, and one behind a bridge; `behind`
// lists the functions behind it.
inline json root_function(int bus, int dev, int fn, const cfg& c, json behind = json::array())
{
    json f = {{"bus", bus}, {"dev", dev}, {"fn", fn}, {"config", c.text()}};
    behind = as_list(std::move(behind));
    if (!behind.empty())
        f["behind"] = std::move(behind);
    return f;
}

inline json behind_function(int dev, int fn, const cfg& c, json behind = json::array())
{
    json f = root_function(0, dev, fn, c, std::move(behind));
    f.erase("bus");
    return f;
}

// A card function 0 answering with vendor 0x1234, device 0x5678.
inline json card(bool present = true, json shorts = json::array())
{
    return {{"present", present},
            {"functions", json::array({{{"fn", 0}, {"config", "00: 34 12 78 56"}}})},
            {"shorts", as_list(std::move(shorts))}};
}

// A card whose functions are `functions` (card_function entries).
inline json card_of(std::vector<json> functions)
{
    return {{"present", true}, {"functions", as_list(std::move(functions))}, {"shorts", json::array()}};
}

inline json card_function(int fn, const cfg& c) { return {{"fn", fn}, {"config", c.text()}}; }

inline json extender(int bus, int dev, int module_address, json slot = card(), const char* control = "0x00")
{
    json e = {{"bus", bus}, {"dev", dev}, {"module_address", module_address}, {"control", control}};
    if (!slot.is_null())
        e["card"] = std::move(slot);
    return e;
}

// The structure file line for an extender at `bus`/`dev` whose card has
// `func_count` functions (multi-function above 1), with a card in the slot,
// as the library writes it.
inline std::string structure_line(int module_address, int bus, int dev, int func_count = 1, int pwr_enable = 1)
{
    char line[64];
    std::snprintf(line, sizeof line, "1 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x01\r\n", module_address, bus, dev,
                  func_count > 1 ? 1 : 0, func_count, pwr_enable);
    return line;
}

// Configuration bytes given by dword: each entry of `dwords` is stored
// little-endian at its offset (a multiple of 4).
inline cfg config_of(const std::map<int, std::uint32_t>& dwords)
{
    cfg c;
    for (const auto& [offset, v] : dwords)
        c.set(offset, v, 4);
    return c;
}

// The dword at `offset` of a function's "config" text as the station writes
// it back (lines "NN: xx xx ...").
inline std::uint32_t config_dword(const json& function, int offset)
{
    std::array<std::uint8_t, 256> bytes{};
    std::istringstream in(function.at("config").get<std::string>());
    for (std::string line; std::getline(in, line);) {
        std::istringstream cells(line);
        std::string start;
        cells >> start;
        std::size_t at = std::stoul(start, nullptr, 16);
        for (std::string cell; cells >> cell && at < bytes.size(); ++at)
            bytes[at] = static_cast<std::uint8_t>(std::stoul(cell, nullptr, 16));
    }
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | bytes[static_cast<std::size_t>(offset + k)];
    return v;
}

// The 64 dwords of a configuration space, given by offset or as bytes, as
// a snapshot holds them (positions not given are 0).
inline std::array<std::uint32_t, 64> dwords_of(const std::map<int, std::uint32_t>& dwords)
{
    std::array<std::uint32_t, 64> out{};
    for (const auto& [offset, v] : dwords)
        out[static_cast<std::size_t>(offset / 4)] = v;
    return out;
}

inline std::array<std::uint32_t, 64> dwords_of(const cfg& c)
{
    std::array<std::uint32_t, 64> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int k = 3; k >= 0; --k)
            out[i] = out[i] << 8 | c.b[4 * i + static_cast<std::size_t>(k)];
    return out;
}

// A snapshot file's bytes as the save routines write them.
inline std::string snapshot_text(int bus, int devfn, const std::array<std::uint32_t, 64>& dwords)
{
    char line[32];
    std::snprintf(line, sizeof line, "%d %d \r\n", bus, devfn);
    std::string text = line;
    for (const std::uint32_t v : dwords) {
        std::snprintf(line, sizeof line, "0x%.8X\r\n", v);
        text += line;
    }
    return text;
}

// Data words written to register `reg` at `slot` ("00:05.0"), in order, as
// three hex digits ("303").
inline lines register_writes(const lines& trace, const std::string& slot, int reg)
{
    char select[64];
    std::snprintf(select, sizeof select, "cfg wr 4 %s 38 v=00000a%02x ", slot.c_str(), reg);
    const std::string data = "cfg wr 4 " + slot + " 38 v=00000";
    lines words;
    for (std::size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].rfind(select, 0) == 0 && trace[i + 1].rfind(data + "3", 0) == 0)
            words.push_back(trace[i + 1].substr(data.size(), 3));
    return words;
}

inline std::size_t count_lines(const lines& trace, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(),
                                                  [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline bool any_config_access(const lines& trace)
{
    return count_lines(trace, "cfg ") + count_lines(trace, "port ") != 0;
}

// The address of every PCI BIOS configuration read of a trace, in order.
struct config_read {
    int width;
    std::uint8_t bus, devfn, where;
};

inline std::vector<config_read> config_reads(const lines& trace)
{
    std::vector<config_read> out;
    for (const std::string& l : trace) {
        unsigned width, bus, dev, fn, where;
        if (std::sscanf(l.c_str(), "cfg rd %u %x:%x.%x %x", &width, &bus, &dev, &fn, &where) == 5)
            out.push_back({static_cast<int>(width), static_cast<std::uint8_t>(bus),
                           static_cast<std::uint8_t>(dev << 3 | fn), static_cast<std::uint8_t>(where)});
    }
    return out;
}

// Configuration writes on either path: "cfg wr" lines and port output to
// the data port.
inline std::size_t config_writes(const lines& trace)
{
    return count_lines(trace, "cfg wr ") + count_lines(trace, "port out cfc ");
}

}  // namespace builders

#endif
