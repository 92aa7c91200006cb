// Parts of station files, for in-process tests as for program tests, with the
// trace readings of trace_lines.h (station_builders.h adds the program runs).
#ifndef TVK48R_TESTS_STATION_PARTS_H
#define TVK48R_TESTS_STATION_PARTS_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_bytes.h"
#include "trace_lines.h"

namespace builders {

using nlohmann::json;
using trace_lines::any_config_access;
using trace_lines::cfg_read_line;
using trace_lines::cfg_write_line;
using trace_lines::config_accesses;
using trace_lines::config_read;
using trace_lines::config_reads;
using trace_lines::config_writes;
using trace_lines::count_lines;
using trace_lines::lines;
using trace_lines::lines_starting;
using trace_lines::register_view;
using trace_lines::register_writes;
using trace_lines::slot_name;
using trace_lines::split_lines;

// A list given as a braced list of parts.  A braced list of one JSON value
// is that value itself for some compilers (clang) and a list of one for
// others (GCC); the builders take either and make a list of it.
inline json as_list(json parts)
{
    if (parts.is_array())
        return parts;
    if (parts.is_null())
        return json::array();
    return json::array({std::move(parts)});
}

// `part` with the keys of `more` added or replaced.
inline json with(json part, const json& more)
{
    part.update(more);
    return part;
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

inline json card_function(int fn, const cfg& c, json behind = json::array())
{
    json f = behind_function(0, fn, c, std::move(behind));
    f.erase("dev");
    return f;
}

// A card function 0 answering with vendor 0x1234, device 0x5678.
inline json card(bool present = true, json shorts = json::array())
{
    return {{"present", present},
            {"functions", json::array({card_function(0, cfg(0x1234, 0x5678))})},
            {"shorts", as_list(std::move(shorts))}};
}

// A card whose functions are `functions` (card_function entries), in the
// slot or not, with the rails in `shorts` shorted.
inline json card_of(std::vector<json> functions, bool present = true, json shorts = json::array())
{
    return {{"present", present}, {"functions", as_list(std::move(functions))}, {"shorts", as_list(std::move(shorts))}};
}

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
    return cfg::from_text(function.at("config").get<std::string>()).get(offset, 4);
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
        out[i] = c.get(static_cast<int>(4 * i), 4);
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

}  // namespace builders

#endif
