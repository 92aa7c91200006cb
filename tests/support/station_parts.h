// Parts of station files, for in-process tests as for program tests, with the
// trace readings of trace_lines.h (station_builders.h adds the program runs).
#ifndef TVK48R_TESTS_STATION_PARTS_H
#define TVK48R_TESTS_STATION_PARTS_H

#include <array>
#include <cstdint>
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
json as_list(json parts);

// `part` with the keys of `more` added or replaced.
json with(json part, const json& more);

// A PCI-to-PCI bridge 8086:244E with the given bus numbers.
cfg bridge(int primary, int secondary, int subordinate, std::uint8_t header = 0x01);

// A function of `root` on its own bus, and one behind a bridge; `behind`
// lists the functions behind it.
json root_function(int bus, int dev, int fn, const cfg& c, json behind = json::array());

json behind_function(int dev, int fn, const cfg& c, json behind = json::array());

json card_function(int fn, const cfg& c, json behind = json::array());

// A card function 0 answering with vendor 0x1234, device 0x5678.
json card(bool present = true, json shorts = json::array());

// A card whose functions are `functions` (card_function entries), in the
// slot or not, with the rails in `shorts` shorted.
json card_of(std::vector<json> functions, bool present = true, json shorts = json::array());

json extender(int bus, int dev, int module_address, json slot = card(), const char* control = "0x00");

// The structure file line for an extender at `bus`/`dev` whose card has
// `func_count` functions (multi-function above 1), with a card in the slot,
// as the library writes it.
std::string structure_line(int module_address, int bus, int dev, int func_count = 1, int pwr_enable = 1);

// Configuration bytes given by dword: each entry of `dwords` is stored
// little-endian at its offset (a multiple of 4).
cfg config_of(const std::map<int, std::uint32_t>& dwords);

// The dword at `offset` of a function's "config" text as the station writes
// it back (lines "NN: xx xx ...").
std::uint32_t config_dword(const json& function, int offset);

// The 64 dwords of a configuration space, given by offset or as bytes, as
// a snapshot holds them (positions not given are 0).
std::array<std::uint32_t, 64> dwords_of(const std::map<int, std::uint32_t>& dwords);

std::array<std::uint32_t, 64> dwords_of(const cfg& c);

// A snapshot file's bytes as the save routines write them.
std::string snapshot_text(int bus, int devfn, const std::array<std::uint32_t, 64>& dwords);

}  // namespace builders

#endif
