/*
 * Builds the JSON pieces of a station document from the inside out: card functions go into a card,
 * a card into an extender, and functions nest through their "behind" lists. The rest converts
 * configuration space between dword maps, arrays and text, and formats the structure and snapshot
 * files that tests compare with.
 */
#include "station_parts.h"

#include <cstdio>
#include <utility>

namespace builders {

json as_list(json parts)
{
    // An array passes unchanged, so applying this twice does no harm; null becomes an empty list.
    if (parts.is_array())
        return parts;
    if (parts.is_null())
        return json::array();
    return json::array({std::move(parts)});
}

json with(json part, const json& more)
{
    // The merge is shallow: a nested object in `more` replaces the old one whole.
    part.update(more);
    return part;
}

cfg bridge(int primary, int secondary, int subordinate, std::uint8_t header)
{
    return cfg(0x8086, 0x244E, 0x060400, header).buses(primary, secondary, subordinate);
}

json root_function(int bus, int dev, int fn, const cfg& c, json behind)
{
    json f = {{"bus", bus}, {"dev", dev}, {"fn", fn}, {"config", c.text()}};
    behind = as_list(std::move(behind));
    // The "behind" key is left out when there is nothing behind the function.
    if (!behind.empty())
        f["behind"] = std::move(behind);
    return f;
}

json behind_function(int dev, int fn, const cfg& c, json behind)
{
    // Bus 0 is only a filler for the shared builder and is erased at once; card_function does the
    // same with the device.
    json f = root_function(0, dev, fn, c, std::move(behind));
    f.erase("bus");
    return f;
}

json card_function(int fn, const cfg& c, json behind)
{
    json f = behind_function(0, fn, c, std::move(behind));
    f.erase("dev");
    return f;
}

json card(bool present, json shorts)
{
    return {{"present", present},
            {"functions", json::array({card_function(0, cfg(0x1234, 0x5678))})},
            {"shorts", as_list(std::move(shorts))}};
}

json card_of(std::vector<json> functions, bool present, json shorts)
{
    return {{"present", present}, {"functions", as_list(std::move(functions))}, {"shorts", as_list(std::move(shorts))}};
}

json extender(int bus, int dev, int module_address, json slot, const char* control)
{
    json e = {{"bus", bus}, {"dev", dev}, {"module_address", module_address}, {"control", control}};
    // A null `slot` leaves out the "card" key, unlike the default argument, which puts a card in.
    if (!slot.is_null())
        e["card"] = std::move(slot);
    return e;
}

std::string structure_line(int module_address, int bus, int dev, int func_count, int pwr_enable)
{
    char line[64];
    // For example, module 0x50 at bus 2, device 7 with the defaults gives "1 0x50 0x02 0x07 0x00
    // 0x01 0x01 0x01".
    std::snprintf(line, sizeof line, "1 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x01\r\n", module_address, bus, dev,
                  func_count > 1 ? 1 : 0, func_count, pwr_enable);
    return line;
}

cfg config_of(const std::map<int, std::uint32_t>& dwords)
{
    cfg c;
    for (const auto& [offset, v] : dwords)
        c.set(offset, v, 4);
    return c;
}

std::uint32_t config_dword(const json& function, int offset)
{
    return cfg::from_text(function.at("config").get<std::string>()).get(offset, 4);
}

std::array<std::uint32_t, 64> dwords_of(const std::map<int, std::uint32_t>& dwords)
{
    std::array<std::uint32_t, 64> out{};
    // Offset 0x3C lands in element 15. Offsets must stay within 0 to 0xFC, as the index is not
    // checked.
    for (const auto& [offset, v] : dwords)
        out[static_cast<std::size_t>(offset / 4)] = v;
    return out;
}

std::array<std::uint32_t, 64> dwords_of(const cfg& c)
{
    std::array<std::uint32_t, 64> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = c.get(static_cast<int>(4 * i), 4);
    return out;
}

std::string snapshot_text(int bus, int devfn, const std::array<std::uint32_t, 64>& dwords)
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
