// The simulated station's behaviour: configuration space, extenders,
// PCI BIOS calls, ports, BIOS area, virtual clock and keys.
#include "station.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "scan_codes.h"
#include "shown_text.h"
#include "station_impl.h"

namespace sim {

// --- Functions ------------------------------------------------------------

void function_node::settle()
{
    // Rebuilt from nothing, so settling a function again leaves no mark from an earlier header
    // type or read-only list. Ranges passed to `fix` include both ends: a two-byte register at o
    // is fixed as o to o + 1.
    fixed.reset();
    auto fix = [this](int from, int to) {
        for (int o = from; o <= to; ++o)
            fixed.set(static_cast<std::size_t>(o));
    };
    fix(cfg::vendor_id, cfg::device_id + 1);
    fix(cfg::class_rev, cfg::class_rev + 3);
    fix(cfg::header_type, cfg::header_type);
    fix(cfg::interrupt_pin, cfg::interrupt_pin);
    switch (header_type()) {
    case cfg::header_normal:
        fix(cfg::subsystem_vendor_id, cfg::subsystem_id + 1);
        fix(cfg::capability_list, cfg::capability_list);
        break;
    case cfg::header_bridge: fix(cfg::capability_list, cfg::capability_list); break;
    case cfg::header_cardbus:
        fix(cfg::cb_capability_list, cfg::cb_capability_list);
        fix(cfg::cb_subsystem_vendor_id, cfg::cb_subsystem_id + 1);
        break;
    default: break;
    }
    for (const auto& [from, to] : readonly)
        fix(from, to);

    // Without BAR sizes to go by, the BAR bytes stay as loaded, and `decoded_bar` lets later
    // writes through to them like plain bytes.
    if (!has_bars)
        return;
    for (int i = 0; i < cfg::bar_count(header_type()); ++i) {
        const int o = cfg::bar(i);
        const std::uint32_t v = read(static_cast<std::uint8_t>(o), 4);
        // The type bits must be taken from the loaded value before `decode_bar` runs, since it
        // puts them back into its result. An I/O register holding 0xE001 gives type 1.
        bar_type[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(v & cfg::bar_space_io ? v & ~cfg::bar_io_mask : v & ~cfg::bar_mem_mask);
        // The loaded address is cut to what the BAR could really hold: with a size of 0x1000,
        // 0xE0000800 becomes 0xE0000000. A BAR of size 0 is stored as 0, type bits included.
        const std::uint32_t d = decode_bar(i, v);
        for (int k = 0; k < 4; ++k)
            config[static_cast<std::size_t>(o + k)] = static_cast<std::uint8_t>(d >> 8 * k);
    }
}

// Index of the BAR that holds the byte at `offset`, or -1 when the byte is stored as written. The
// test for offsets below the first BAR has to come first, as the division would round -1 to -3 up
// to index 0.
int function_node::decoded_bar(int offset) const
{
    if (!has_bars || offset < cfg::base_address_0)
        return -1;
    const int i = (offset - cfg::base_address_0) / 4;
    return i < cfg::bar_count(header_type()) ? i : -1;
}

// Address bits below the size read back as the fixed type bits, which is how a program finds a
// BAR's size: writing 0xFFFFFFFF to a memory BAR of 0x1000 bytes with type 0 leaves 0xFFFFF000.
// The mask relies on the size being a power of two. A missing or zero size means an unimplemented
// BAR, which reads 0.
std::uint32_t function_node::decode_bar(int index, std::uint32_t value) const
{
    const auto i = static_cast<std::size_t>(index);
    const std::uint32_t size = i < bar_sizes.size() ? bar_sizes[i] : 0;
    if (size == 0)
        return 0;
    return (value & ~(size - 1)) | bar_type[i];
}

// Joins the bytes little-endian, the highest offset first into the shift. `where + width` must not
// exceed 256, because nothing here wraps or checks it.
std::uint32_t function_node::read(std::uint8_t where, int width) const
{
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = v << 8 | config[static_cast<std::size_t>(where + k)];
    return v;
}

// The value goes into a copy first, so a BAR can be decoded from its complete new content; the
// fixed bytes are then left out when the copy is taken over.
void function_node::write(std::uint8_t where, int width, std::uint32_t value)
{
    // Accesses are aligned, so one never spans two BARs.
    std::array<std::uint8_t, 256> next = config;
    for (int k = 0; k < width; ++k)
        next[static_cast<std::size_t>(where + k)] = static_cast<std::uint8_t>(value >> 8 * k);
    if (const int b = decoded_bar(where); b >= 0) {
        const auto o = static_cast<std::size_t>(cfg::bar(b));
        // A write of one or two bytes changes just part of the BAR, so the whole register is put
        // together again before decoding. With 0xE0001000 in a BAR of 0x1000 bytes, writing 0x12
        // to its top byte gives 0x12001000.
        std::uint32_t merged = 0;
        for (int k = 3; k >= 0; --k)
            merged = merged << 8 | next[o + static_cast<std::size_t>(k)];
        const std::uint32_t d = decode_bar(b, merged);
        for (std::size_t k = 0; k < 4; ++k)
            next[o + k] = static_cast<std::uint8_t>(d >> 8 * k);
    }
    for (std::size_t o = 0; o < config.size(); ++o)
        if (!fixed[o])
            config[o] = next[o];
}

// Brings the function and everything behind it to the state after power-on: bytes that are not
// fixed become 0, and BARs keep just their type bits. A bridge loses its bus numbers too unless
// they are fixed, so callers must have the routes rebuilt.
void function_node::power_up_reset()
{
    for (std::size_t o = 0; o < config.size(); ++o)
        if (!fixed[o])
            config[o] = 0;
    if (has_bars) {
        for (int b = 0; b < cfg::bar_count(header_type()); ++b) {
            const int o = cfg::bar(b);
            const std::uint32_t d = decode_bar(b, 0);
            for (int k = 0; k < 4; ++k)
                if (!fixed[static_cast<std::size_t>(o + k)])
                    config[static_cast<std::size_t>(o + k)] = static_cast<std::uint8_t>(d >> 8 * k);
        }
    }
    for (function_node& child : behind)
        child.power_up_reset();
}

// --- Extenders -------------------------------------------------------------

std::uint8_t extender::status() const
{
    // The order matters: an empty slot is reported whatever the power control says, and a short
    // shows only once power is on, where it takes the place of the power-good bit.
    if (!card_present)
        return tunnel::empty_slot_bit;
    if (!powered())
        return 0;
    return static_cast<std::uint8_t>(shorts ? tunnel::power_failure | shorts : tunnel::power_good);
}

std::uint8_t extender::read_register(int r) const
{
    switch (r) {
    case tunnel::control_reg: return control;
    case tunnel::status_reg: return status();
    case tunnel::module_reg:
        return static_cast<std::uint8_t>(module_address << tunnel::module_address_shift |
                                         (module & tunnel::module_written_mask));
    default: return 0;
    }
}

namespace {
// Applies the two-bit fields of `value` (apply bit above value bit) whose
// apply bits are set, for the fields in `fields` (value-bit mask).
std::uint8_t apply_fields(std::uint8_t state, std::uint8_t value, std::uint8_t fields)
{
    // Each field takes two bits of `value`: for the lowest one, binary 11 sets the state bit, 10
    // clears it, and 00 or 01 leaves it alone.
    for (int bit = 0; bit < 8; bit += 2) {
        const auto value_bit = static_cast<std::uint8_t>(1u << bit);
        if (!(fields & value_bit) || !(value & value_bit << 1))
            continue;
        state = static_cast<std::uint8_t>((state & ~value_bit) | (value & value_bit));
    }
    return state;
}
}  // namespace

// `now` is the virtual time, used to stamp beeps. Writes to registers other than control and
// module have no effect.
void extender::write_register(int r, std::uint8_t value, std::uint32_t now)
{
    if (r == tunnel::control_reg) {
        const bool was_powered = powered();
        control = apply_fields(control, value, ctl_value_bits);
        // Only the change from off to on resets the card; writing the same control value again
        // must not wipe what the program has configured since.
        if (!was_powered && powered())
            for (function_node& f : card)
                f.power_up_reset();
    } else if (r == tunnel::module_reg) {
        // The byte is kept whole, but `read_register` gives back just the bits in
        // `module_written_mask`, with the module address above them.
        module = value;
        if (value & tunnel::beeper_apply_bit) {
            const bool on = value & tunnel::beeper_sound_bit;
            // A beep is recorded when it ends: on at 100 ms and off at 350 ms adds one entry from
            // 100 to 350. Another "on" in between keeps the first start time and frequency, and an
            // "off" in silence adds nothing.
            if (on && !sounding)
                sounding = beep{now, 0, static_cast<std::uint8_t>(value & tunnel::freq_select_mask)};
            else if (!on && sounding) {
                beeps.push_back({sounding->on_ms, now, sounding->freq});
                sounding.reset();
            }
        }
    }
}

// Inserting a card while the control register already asks for power can turn it on, so the same
// off-to-on test as in `write_register` applies here. Rerouting is left to the caller.
void extender::set_card(bool present)
{
    const bool was_powered = powered();
    card_present = present;
    if (!was_powered && powered())
        for (function_node& f : card)
            f.power_up_reset();
}

// --- Keys --------------------------------------------------------------

std::vector<int> key_codes(const std::string& key)
{
    // Keys without a character give two codes, 0 and then the scan code, as the BIOS keyboard
    // reads do; the others give their character code alone.
    struct named {
        const char* name;
        int first, second;  // second -1: a key with a character code
    };
    using scan::function_key;
    static constexpr named names[] = {
        {"F1", 0, function_key(1)},   {"F2", 0, function_key(2)},   {"F3", 0, function_key(3)},
        {"F4", 0, function_key(4)},   {"F5", 0, function_key(5)},   {"F6", 0, function_key(6)},
        {"F7", 0, function_key(7)},   {"F8", 0, function_key(8)},   {"F9", 0, function_key(9)},
        {"F10", 0, function_key(10)}, {"F11", 0, function_key(11)}, {"F12", 0, function_key(12)},
        {"Up", 0, scan::up},          {"Down", 0, scan::down},      {"Left", 0, scan::left},
        {"Right", 0, scan::right},    {"Home", 0, scan::home},      {"End", 0, scan::end},
        {"PgUp", 0, scan::page_up},   {"PgDn", 0, scan::page_down}, {"Ins", 0, scan::insert},
        {"Del", 0, scan::del},        {"Enter", 13, -1},            {"Esc", 27, -1},
        {"Tab", 9, -1},               {"Backspace", 8, -1},
    };
    if (key.size() == 1) {
        const auto c = static_cast<unsigned char>(key[0]);
        if (c >= 0x20 && c < 0x7F)
            return {c};
        return {};
    }
    for (const named& n : names)
        if (key == n.name)
            return n.second < 0 ? std::vector<int>{n.first} : std::vector<int>{n.first, n.second};
    // An unknown name gives no codes. Names are matched exactly, case included.
    return {};
}

// Sorts indices rather than the keys, so `keys` keeps its own order. The sort is stable: keys with
// the same time are read in the order they are listed.
void station_impl::sort_keys()
{
    key_order.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        key_order[i] = i;
    std::stable_sort(key_order.begin(), key_order.end(),
                     [this](std::size_t a, std::size_t b) { return keys[a].at_ms < keys[b].at_ms; });
}

// The earliest key that still has codes to read, so a two-code key is returned until both are
// taken. Its time may lie ahead of the clock; the caller has to compare. Relies on `sort_keys`
// having run since `keys` last changed.
const key_event* station_impl::next_key() const
{
    for (const std::size_t i : key_order)
        if (keys[i].read < static_cast<int>(keys[i].codes.size()))
            return &keys[i];
    return nullptr;
}

// --- Routing -----------------------------------------------------------

namespace {
// Visits `list` on bus `on` (root functions: their own bus when `on` < 0),
// then what each bridge forwards within [lo, hi]; stops when `visit` says so.
template <class Visit>
bool walk(std::vector<function_node>& list, int on, int lo, int hi, Visit& visit)
{
    for (function_node& f : list) {
        const int bus = on < 0 ? f.bus : on;
        if (visit(static_cast<std::uint8_t>(bus), f))
            return true;
        // The bridge itself has been visited by now; this decides only about what is behind it.
        // The window narrows at each level: behind a bridge that forwards buses 2 to 4, a bridge
        // with secondary bus 6 leads nowhere.
        if (f.behind.empty() || !forwards(f, bus, f.secondary()) || f.secondary() < lo || f.secondary() > hi)
            continue;
        if (walk(f.behind, f.secondary(), std::max<int>(lo, f.secondary()), std::min<int>(hi, f.subordinate()),
                 visit))
            return true;
    }
    return false;
}

// Root functions come before the extenders' cards, and an unpowered card is left out altogether.
// `function_at` depends on this order to settle which of two functions at one address answers.
template <class Visit>
void walk_station(station_impl& s, Visit visit)
{
    if (walk(s.root, -1, 0, 255, visit))
        return;
    for (extender& e : s.extenders)
        if (e.powered() && walk(e.card, e.bus, 0, 255, visit))
            return;
}
}  // namespace

function_node* station_impl::function_at(std::uint8_t bus, std::uint8_t devfn)
{
    // An empty table means the routes must be worked out again. It holds plain pointers into the
    // function trees, so whatever moves functions, changes bus numbers or switches a card's power
    // has to empty it. Bus 2, device 3, function 1 is entry 0x0219.
    if (routes.empty()) {
        // The first function the walk meets at an address answers there.
        routes.assign(std::size_t{1} << 16, nullptr);
        walk_station(*this, [&](std::uint8_t b, function_node& f) {
            function_node*& route = routes[static_cast<std::size_t>(b << 8 | f.devfn())];
            if (!route)
                route = &f;
            return false;
        });
    }
    return routes[static_cast<std::size_t>(bus << 8 | devfn)];
}

// Lists what the walk meets, in its order. Two functions at the same address both appear, while
// `function_at` gives the first alone.
std::vector<station_impl::answer> station_impl::answering()
{
    std::vector<answer> all;
    walk_station(*this, [&](std::uint8_t b, function_node& f) {
        all.push_back({b, f.devfn(), &f});
        return false;
    });
    return all;
}

// An extender answers at function 0 of its device. Its power state is not looked at, since the
// tunnel is the way to switch the power on.
extender* station_impl::extender_at(std::uint8_t bus, std::uint8_t devfn)
{
    for (extender& e : extenders)
        if (e.bus == bus && devfn == static_cast<std::uint8_t>(e.dev << 3))
            return &e;
    return nullptr;
}

// --- Configuration access ----------------------------------------------------

namespace {
// What an extender's tunnel reads besides the selected register's value.
constexpr std::uint32_t tunnel_filler = 0xA5A5A000;
}  // namespace

platform::cfg_value station_impl::config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    // Only a four-byte access at exactly this offset reaches the tunnel; any other goes to the
    // function at the address, if there is one. A register value of 0x0C reads as 0xA5A5A00C, and
    // with no register selected the low byte is 0.
    if (width == 4 && where == tunnel::offset)
        if (const extender* e = extender_at(bus, devfn)) {
            const std::uint32_t reg = e->selected < 0 ? 0 : e->read_register(e->selected);
            return {platform::access::done, tunnel_filler | reg};
        }
    if (const function_node* f = function_at(bus, devfn))
        return {platform::access::done, f->read(where, width)};
    return {platform::access::no_function, 0};
}

platform::access station_impl::config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                            std::uint32_t value)
{
    if (width == 4 && where == tunnel::offset)
        if (extender* e = extender_at(bus, devfn)) {
            const auto low = static_cast<std::uint8_t>(value);
            // Writing a register takes two words: one selects it, the next carries the data in its
            // low byte. The selection lasts until an idle or another select word, so several data
            // words can follow. Data without a selection and unknown words are dropped, yet still
            // count as done.
            switch (value & tunnel::word_kind_mask) {
            case tunnel::idle_word: e->selected = -1; break;
            case tunnel::select_word: e->selected = low; break;
            case tunnel::data_word:
                if (e->selected >= 0) {
                    const bool was_powered = e->powered();
                    e->write_register(e->selected, low, clock);
                    // Power decides whether the card's functions take part in the walk, so the
                    // routes are outdated once it changes.
                    if (e->powered() != was_powered)
                        reroute();
                }
                break;
            default: break;
            }
            return platform::access::done;
        }
    if (function_node* f = function_at(bus, devfn)) {
        // Stored first, so routes worked out later see the new bus numbers. The test below looks
        // for overlap, not an exact offset: a four-byte write at 0x18 covers both numbers, at 0x19
        // and 0x1A.
        f->write(where, width, value);
        // A bridge's secondary and subordinate bus numbers route what is behind it.
        if (f->is_bridge() && where <= cfg::subordinate_bus && where + width > cfg::secondary_bus)
            reroute();
        return platform::access::done;
    }
    return platform::access::no_function;
}

// --- Faults --------------------------------------------------------------

const fault* station_impl::fire(fault::op_kind op, int width, std::uint8_t bus, std::uint8_t devfn,
                                std::uint8_t where, const char* tag)
{
    const fault* chosen = nullptr;
    for (fault& f : faults) {
        if (f.op != op)
            continue;
        if (op == fault::op_kind::read || op == fault::op_kind::write) {
            // A condition that is not set matches any access.
            if ((f.width && *f.width != width) || (f.bus && *f.bus != bus) || (f.dev && *f.dev != devfn >> 3) ||
                (f.fn && *f.fn != (devfn & 7)) || (f.offset && *f.offset != where))
                continue;
        }
        if (op == fault::op_kind::alloc && f.tag && *f.tag != tag)
            continue;
        // Every matching fault counts the call, even when an earlier one has been chosen, which is
        // why the loop does not stop there. With `nth` 3 and `times` 2 a fault applies to the
        // third and fourth match; without `times` it applies from the third on.
        ++f.seen;
        const bool applies = f.seen >= f.nth && (!f.times || f.seen - f.nth < *f.times);
        if (applies && !chosen)
            chosen = &f;
    }
    return chosen;
}

// --- Clock, BIOS area ------------------------------------------------------

void station_impl::advance_to(std::uint64_t t)
{
    // `t` has 64 bits so that a time past the 32-bit range is caught here instead of wrapping.
    // Reaching the limit exactly is still allowed.
    const bool over = t > limit();
    const std::uint32_t target = over ? limit() : static_cast<std::uint32_t>(t);
    struct due {
        std::uint32_t at;
        extender* e;
        bool in;
    };
    std::vector<due> events;
    for (extender& e : extenders)
        for (const plug_event& p : e.plug)
            if (p.at_ms > clock && p.at_ms <= target)
                events.push_back({p.at_ms, &e, p.in});
    std::stable_sort(events.begin(), events.end(), [](const due& a, const due& b) { return a.at < b.at; });
    for (const due& d : events) {
        // The clock stands at the event's own time while the card changes. The stable sort keeps
        // events of the same moment in the order they were collected.
        clock = d.at;
        const bool was_powered = d.e->powered();
        d.e->set_card(d.in);
        if (d.e->powered() != was_powered)
            reroute();
    }
    // The clock never runs backwards, even when `t` is already past.
    clock = std::max(clock, target);
    if (!over)
        return;

    // The program ends here, with the station written back once.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: virtual clock limit of %u ms reached\n", text::shown(name).c_str(), limit());
    if (const platform::result<> written = write_back(); !written) {
        std::fprintf(stderr, "%s\n", written.error.c_str());
        // `_exit` skips the exit handlers, so the failed write is not tried and reported a second
        // time. It does not flush stdio either, hence the flush of stdout above.
        _exit(platform::platform_failure_status);
    }
    path.clear();  // written back: nothing left for the exit handler
    std::exit(clock_limit_exit_status);
}

platform::result<> station_impl::write_back() const
{
    if (path.empty())
        return {};
    try {
        // A station whose text equals what was loaded is not written, so an unchanged file stays
        // untouched.
        if (write_station(*this) == loaded)
            return {};
    } catch (const std::exception&) {
        // save_station meets the same failure and reports it.
    }
    return save_station(*this, path);
}

std::uint8_t station_impl::bios_byte(std::uint32_t phys) const
{
    // Outside the 16-byte header, or when the station has none, the area reads as 0.
    if (!bios32 || phys < bios32->address || phys >= bios32->address + 16)
        return 0;
    std::array<std::uint8_t, 16> h{'_', '3', '2', '_'};
    for (int k = 0; k < 4; ++k)
        h[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(bios32->entry >> 8 * k);
    h[8] = bios32->revision;
    h[9] = bios32->length;
    unsigned sum = 0;
    for (const std::uint8_t b : h)
        sum += b;
    // The checksum byte is still 0 while summing. A good header then adds up to 0 modulo 256, a
    // bad one to 1: with entry 0xF0000, revision 0 and length 1 the sum is 0x133, so the byte is
    // 0xCD, or 0xCE for a bad header.
    h[10] = static_cast<std::uint8_t>((bios32->good ? 0u : 1u) - sum);
    return h[phys - bios32->address];
}

}  // namespace sim
