// The simulated station's model, shared by its behaviour (station.cpp), its
// file reader (station_read.cpp) and writer (station_write.cpp), the station
// as a backend (station_backend.cpp) and the lspci dump import
// (lspci_import.cpp).  Not part of the station's public interface.
#ifndef TVK48R_SIM_STATION_IMPL_H
#define TVK48R_SIM_STATION_IMPL_H

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pci_cfg.h"
#include "platform_backend.h"
#include "result.h"
#include "tunnel_regs.h"

namespace sim {

// A bad station file (or lspci dump) found while loading; caught in
// station::parse and turned into its error text.
struct load_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t default_clock_limit_ms = 86'400'000;  // one virtual day
inline constexpr int clock_limit_exit_status = 124;

// One PCI function: its 256 configuration bytes as they read now, and what
// makes some of them ignore writes.
struct function_node {
    std::uint8_t bus = 0;  // root functions only; others take the bus that routing gives them
    std::uint8_t dev = 0;
    std::uint8_t fn = 0;
    std::array<std::uint8_t, 256> config{};
    bool has_bars = false;
    std::vector<std::uint32_t> bar_sizes;  // as given; missing entries count as 0
    std::vector<std::pair<std::uint8_t, std::uint8_t>> readonly;  // inclusive ranges, as given
    std::vector<function_node> behind;

    // Derived by `settle` from the above.
    std::bitset<256> fixed;                   // identity bytes and readonly ranges
    std::array<std::uint8_t, 6> bar_type{};  // type bits of each decoded BAR

    std::uint8_t devfn() const { return static_cast<std::uint8_t>(dev << 3 | fn); }
    int header_type() const { return config[cfg::header_type] & cfg::header_layout_mask; }
    bool is_bridge() const { return header_type() == cfg::header_bridge || header_type() == cfg::header_cardbus; }
    std::uint8_t secondary() const { return config[cfg::secondary_bus]; }
    std::uint8_t subordinate() const { return config[cfg::subordinate_bus]; }
    std::uint16_t vendor() const { return byte_pair(cfg::vendor_id); }
    std::uint16_t device() const { return byte_pair(cfg::device_id); }
    std::uint32_t class_code() const
    {
        return static_cast<std::uint32_t>(config[cfg::class_prog] | config[cfg::class_prog + 1] << 8 |
                                          config[cfg::class_prog + 2] << 16);
    }

    // Compute `fixed` and the BAR type bits from the configuration as
    // loaded, and bring the decoded BARs to what they can hold.
    void settle();
    std::uint32_t read(std::uint8_t where, int width) const;
    void write(std::uint8_t where, int width, std::uint32_t value);
    // As after a power-up: every writable byte 0, decoded BARs keep only
    // their type bits; the functions behind it too.
    void power_up_reset();

private:
    std::uint16_t byte_pair(int where) const
    {
        return static_cast<std::uint16_t>(config[static_cast<std::size_t>(where)] |
                                          config[static_cast<std::size_t>(where + 1)] << 8);
    }
    int decoded_bar(int offset) const;  // index of the decoded BAR holding `offset`, or -1
    std::uint32_t decode_bar(int index, std::uint32_t value) const;
};

struct plug_event {
    std::uint32_t at_ms = 0;
    bool in = false;
};

struct beep {
    std::uint32_t on_ms = 0;
    std::uint32_t off_ms = 0;
    std::uint8_t freq = 0;
};

// The control register's value bits (tunnel_regs.h has the register map).
inline constexpr std::uint8_t ctl_value_bits = tunnel::control_value_bits;

// Rail names of "shorts" and their status register bits.
struct rail {
    const char* name;
    std::uint8_t bit;
};
inline constexpr rail rails[] = {{"+3.3V", tunnel::short_3v3},
                                  {"+5V", tunnel::short_5v},
                                  {"+12V", tunnel::short_12v},
                                  {"-12V", tunnel::short_minus_12v}};

struct extender {
    std::uint8_t bus = 0;
    std::uint8_t dev = 0;
    std::uint8_t module_address = 0;
    std::uint8_t control = 0;  // value bits, as the register reads back
    std::uint8_t module = 0;   // the last byte written to the module register
    bool card_present = false;
    std::vector<function_node> card;  // dev is the slot's
    std::uint8_t shorts = 0;          // rail bits
    std::vector<plug_event> plug;     // file order
    std::vector<beep> beeps;
    std::optional<beep> sounding;  // the beep in progress: on_ms and freq
    int selected = -1;             // tunnel: register selected, -1 none

    bool powered() const
    {
        return card_present && (!(control & tunnel::power_enable_bit) || (control & tunnel::slot_power_bit));
    }
    std::uint8_t status() const;
    std::uint8_t read_register(int r) const;
    // Writes register r at virtual time `now`; a card that becomes powered
    // is reset.
    void write_register(int r, std::uint8_t value, std::uint32_t now);
    void set_card(bool present);
};

struct key_event {
    std::uint32_t at_ms = 0;
    std::string key;          // as given
    std::vector<int> codes;   // one, or 0 and the scan code
    int read = 0;             // codes taken so far
};
// The codes of a key name or character; empty when the name is unknown.
std::vector<int> key_codes(const std::string& key);

struct fault {
    enum class op_kind { read, write, find, alloc };
    op_kind op = op_kind::read;
    std::optional<int> width, bus, dev, fn, offset;
    std::optional<std::string> tag;
    std::uint8_t status = 0;
    bool carry = false;
    std::optional<std::uint32_t> value;
    std::uint64_t nth = 1;
    std::optional<std::uint64_t> times;
    std::uint64_t seen = 0;  // matching calls so far in this run
    std::string source;      // its checked text, written back as given
};

struct pci_bios_config {
    bool present = true;
    std::uint8_t bh = 0x02, bl = 0x10;
    std::uint8_t mechanisms = 0x11;
    std::optional<std::uint8_t> last_bus;
    std::uint8_t ah = 0;
    std::uint32_t edx = 0x20494350;  // "PCI "
    bool refuse_calls = false;
};

struct bios32_config {
    std::uint32_t address = 0;
    std::uint32_t entry = 0;
    std::uint8_t revision = 0;
    std::uint8_t length = 1;
    bool good = true;
};

class station_impl {
public:
    std::string name;  // names the station in messages
    std::string path;  // where `finish` saves; empty for a parsed station
    std::string loaded;  // the state as written when loaded from `path`
    std::uint32_t clock = 0;
    std::optional<std::uint32_t> clock_limit;
    std::optional<std::string> comment;  // its checked text, written back as given
    pci_bios_config bios;
    std::optional<bios32_config> bios32;
    std::vector<function_node> root;
    std::vector<extender> extenders;
    std::vector<key_event> keys;         // file order
    std::vector<std::size_t> key_order;  // keys by at_ms, file order among equals
    std::vector<fault> faults;

    // Configuration access as the hardware answers it (an aligned access of
    // 1, 2 or 4 bytes): no faults, no refusal.
    platform::cfg_value config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where);
    platform::access config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                  std::uint32_t value);
    // The function that answers at (bus, devfn): a lookup in the routing
    // table, which one walk of the station builds again after anything
    // that changes routing (a bridge's bus numbers, an extender's power).
    function_node* function_at(std::uint8_t bus, std::uint8_t devfn);
    void reroute() { routes.clear(); }
    extender* extender_at(std::uint8_t bus, std::uint8_t devfn);

    // Every answering function with the bus it answers on, in file order.
    struct answer {
        std::uint8_t bus;
        std::uint8_t devfn;
        function_node* node;
    };
    std::vector<answer> answering();

    // The first fault that applies to this call; every matching one counts it.
    const fault* fire(fault::op_kind op, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                      const char* tag);

    // Virtual clock: move to `t`, applying the plug events on the way.
    void advance_to(std::uint64_t t);
    const key_event* next_key() const;  // the next key with codes left, whether due or not
    void sort_keys();

    // The write-back at the program's end: the station is written to `path`
    // only when its state differs from the state loaded, so that a run that
    // changed nothing leaves the file's bytes as they were.
    platform::result<> write_back() const;

    std::uint32_t limit() const { return clock_limit.value_or(default_clock_limit_ms); }
    std::uint8_t bios_byte(std::uint32_t phys) const;

private:
    std::vector<function_node*> routes;  // by bus << 8 | devfn; empty: to be built
};

// File format: the reader (station_read.cpp), which throws load_error, and
// the writer (station_write.cpp).
void read_station(station_impl& s, std::string_view text, const std::string& base_dir);
// A station read from `text`, or a failure that says "<name>: <what is
// wrong>".
platform::result<std::unique_ptr<station_impl>> parse_station(std::string_view text, const std::string& name,
                                                              const std::string& base_dir);
std::string write_station(const station_impl& s);
// Writes the station back to `path` (fileio::replace_file).
platform::result<> save_station(const station_impl& s, const std::string& path);

// An lspci dump file's functions, each with its bus (lspci_import.cpp).
std::vector<function_node> read_lspci_dump(const std::string& path);
// Places imported functions under the reachable bridges of `root` and of
// each other, the rest at the front of `root`.
void place_imported(std::vector<function_node> imported, std::vector<function_node>& root);

// Whether a bridge sitting on bus `on` forwards bus `n` by its registers.
inline bool forwards(const function_node& bridge, int on, int n)
{
    const int s = bridge.secondary();
    return bridge.is_bridge() && s > on && s <= n && n <= bridge.subordinate();
}

}  // namespace sim

#endif
