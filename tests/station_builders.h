// Station-file pieces shared by the program tests.
#ifndef TVK48R_TESTS_STATION_BUILDERS_H
#define TVK48R_TESTS_STATION_BUILDERS_H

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
#include "program_runner.h"

namespace builders {

using nlohmann::json;
using lines = std::vector<std::string>;

// A card function 0 answering with vendor 0x1234, device 0x5678.
inline json card(bool present = true, json shorts = json::array())
{
    return {{"present", present},
            {"functions", json::array({{{"fn", 0}, {"config", "00: 34 12 78 56"}}})},
            {"shorts", std::move(shorts)}};
}

// Configuration bytes as the station file's "config" text: each entry of
// `dwords` is stored little-endian at its offset (a multiple of 4).
inline std::string config_text(const std::map<int, std::uint32_t>& dwords)
{
    cfg c;
    for (const auto& [offset, v] : dwords)
        c.set(offset, v, 4);
    return c.text();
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

// The 64 dwords of a configuration space given by offset, as a snapshot
// holds them (positions not given are 0).
inline std::array<std::uint32_t, 64> dwords_of(const std::map<int, std::uint32_t>& dwords)
{
    std::array<std::uint32_t, 64> out{};
    for (const auto& [offset, v] : dwords)
        out[static_cast<std::size_t>(offset / 4)] = v;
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

inline json extender(int bus, int dev, int module_address, json slot = card(), const char* control = "0x00")
{
    json e = {{"bus", bus}, {"dev", dev}, {"module_address", module_address}, {"control", control}};
    if (!slot.is_null())
        e["card"] = std::move(slot);
    return e;
}

// The structure file line for an extender at `bus`/`dev` whose card has
// `func_count` functions, as the library writes it.
inline std::string structure_line(int module_address, int bus, int dev, int func_count = 1)
{
    char line[64];
    std::snprintf(line, sizeof line, "1 0x%.2X 0x%.2X 0x%.2X 0x00 0x%.2X 0x01 0x01\r\n", module_address, bus, dev,
                  func_count);
    return line;
}

// Data words written to register `reg` at `slot` ("00:05.0"), in order, as
// three hex digits ("303").
inline lines register_writes(const runner::result& r, const std::string& slot, int reg)
{
    char select[64];
    std::snprintf(select, sizeof select, "cfg wr 4 %s 38 v=00000a%02x ", slot.c_str(), reg);
    const std::string data = "cfg wr 4 " + slot + " 38 v=00000";
    lines words;
    for (std::size_t i = 0; i + 1 < r.trace.size(); ++i)
        if (r.trace[i].rfind(select, 0) == 0 && r.trace[i + 1].rfind(data + "3", 0) == 0)
            words.push_back(r.trace[i + 1].substr(data.size(), 3));
    return words;
}

inline std::size_t count_lines(const runner::result& r, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(r.trace.begin(), r.trace.end(),
                                                  [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline bool any_config_access(const runner::result& r)
{
    return count_lines(r, "cfg ") + count_lines(r, "port ") != 0;
}

}  // namespace builders

#endif
