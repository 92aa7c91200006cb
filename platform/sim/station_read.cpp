// The station file's reader: the JSON text checked and read into the
// model, every fault a load_error naming its place in the document.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "json_text.h"
#include "shown_text.h"
#include "station_impl.h"

namespace sim {

namespace {

namespace fs = std::filesystem;
using jtext::cursor;
using jtext::hex_digit;
using jtext::shown;
using kind = cursor::kind;

// A place in the document, for messages: "extenders[1].card.functions[0]".
// A chain on the stack, made into text only when something is wrong.
struct where {
    static constexpr std::size_t no_index = static_cast<std::size_t>(-1);
    const where* up = nullptr;
    const char* key = nullptr;
    std::size_t index = no_index;

    where at(const char* k) const { return {this, k, no_index}; }
    where at(std::size_t i) const { return {this, nullptr, i}; }
    std::string path() const
    {
        if (!up)
            return {};
        std::string out = up->path();
        if (key)
            return out.empty() ? std::string(key) : out + "." + key;
        return out + "[" + std::to_string(index) + "]";
    }
    [[noreturn]] void fail(const std::string& what) const
    {
        const std::string p = path();
        throw load_error((p.empty() ? std::string("top level") : p) + ": " + what);
    }
};

// Reads the members of an object whose keys must be among `keys`; `on(k)`
// reads the value of keys[k] at the cursor.  (The text is checked: no key
// comes twice.)
template <class On>
void members(cursor& c, const where& w, std::initializer_list<const char*> keys, On&& on)
{
    if (c.next() != kind::object)
        w.fail("expected an object");
    c.enter_object();
    std::string scratch;
    for (std::string_view key; c.member(key, scratch);) {
        std::size_t k = 0;
        for (const char* known : keys) {
            if (key == known)
                break;
            ++k;
        }
        if (k == keys.size())
            w.fail("unknown key \"" + shown(key) + "\"");
        on(k, w.at(keys.begin()[k]));
    }
}

// Reads the items of an array: `on(i)` reads item i at the cursor.
template <class On>
void items(cursor& c, const where& w, On&& on)
{
    if (c.next() != kind::array)
        w.fail("expected an array");
    c.enter_array();
    for (std::size_t i = 0; c.item(); ++i)
        on(i, w.at(i));
}

// A number in C notation ("0x1F", "31", "017"), as strtoull reads it with
// base 0 but with no blank or sign before it.  0: read, 1: not a number,
// 2: too large for 64 bits.
int c_notation(std::string_view s, std::uint64_t& v)
{
    if (s.empty())
        return 1;
    unsigned base = 10;
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
        if (i == s.size())
            return 1;
    } else if (s[0] == '0') {
        base = 8;
    }
    v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        const int digit = hex_digit(s[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return 1;
        const auto d = static_cast<unsigned>(digit);
        if (v > (UINT64_MAX - d) / base)
            overflow = true;
        v = v * base + d;
    }
    return overflow ? 2 : 0;
}

[[noreturn]] void out_of_range(const where& w, const std::string& n, std::uint64_t max)
{
    w.fail("number " + n + " out of range (0 to " + std::to_string(max) + ")");
}

std::uint64_t c_number(std::string_view s, const where& w, std::uint64_t max)
{
    std::uint64_t v = 0;
    switch (c_notation(s, v)) {
    case 1: w.fail("not a number: \"" + shown(s) + "\"");
    case 2: out_of_range(w, shown(s), max);
    default: break;
    }
    if (v > max)
        out_of_range(w, std::to_string(v), max);
    return v;
}

// A number: a JSON number, or a string in C notation.
std::uint64_t number(cursor& c, const where& w, std::uint64_t max)
{
    switch (c.next()) {
    case kind::number: {
        const cursor::number_token t = c.number();
        if (!t.integer)
            w.fail("expected a number");
        if (t.negative)
            w.fail("expected a number from 0 to " + std::to_string(max));
        if (t.overflow)
            out_of_range(w, shown(t.text), max);
        if (t.value > max)
            out_of_range(w, std::to_string(t.value), max);
        return t.value;
    }
    case kind::string: {
        std::string scratch;
        return c_number(c.string(scratch), w, max);
    }
    default: w.fail("expected a number");
    }
}

template <class T>
T number_as(cursor& c, const where& w, std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{})))
{
    return static_cast<T>(number(c, w, max));
}

bool boolean(cursor& c, const where& w)
{
    if (c.next() != kind::boolean)
        w.fail("expected true or false");
    return c.boolean();
}

std::string_view text(cursor& c, const where& w, std::string& scratch)
{
    if (c.next() != kind::string)
        w.fail("expected a string");
    return c.string(scratch);
}

// Whether the value at the cursor is null (then passed over).
bool null(cursor& c)
{
    if (c.next() != kind::null)
        return false;
    c.null();
    return true;
}

// One or two hex digits.
bool hex_byte(std::string_view token, unsigned& out)
{
    if (token.empty() || token.size() > 2)
        return false;
    const int hi = hex_digit(token[0]);
    const int lo = token.size() == 2 ? hex_digit(token[1]) : 0;
    if (hi < 0 || lo < 0)
        return false;
    out = static_cast<unsigned>(token.size() == 2 ? hi << 4 | lo : hi);
    return true;
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Configuration bytes: hex bytes separated by blanks or line ends; a line
// may start with an offset in lspci form ("40:").  `raw`: `s` is a string
// as the JSON text holds it, whose only escapes are \n, \t, \r and \f.
void read_config(std::string_view s, const where& w, std::array<std::uint8_t, 256>& config, bool raw)
{
    constexpr std::size_t row_text = 3 + 16 * 3;
    const auto ends_token = [&](char ch) { return blank(ch) || ch == '\n' || (raw && ch == '\\'); };
    unsigned offset = 0;
    bool first = true;  // no token yet on this line
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const char ch = s[i];
        if (raw && ch == '\\') {
            first = first || s[i + 1] == 'n';
            i += 2;
            continue;
        }
        if (ch == '\n') {
            first = true;
            ++i;
            continue;
        }
        if (blank(ch)) {
            ++i;
            continue;
        }
        // Most lines are whole rows as the writer lays them out:
        // "NN: xx xx ... xx" with 16 bytes.
        if (first && i + row_text <= n && (i + row_text == n || ends_token(s[i + row_text])) && s[i + 2] == ':') {
            const int hi = hex_digit(s[i]);
            const int lo = hex_digit(s[i + 1]);
            std::array<std::uint8_t, 16> row{};
            bool whole = hi >= 0 && lo >= 0;
            for (std::size_t k = 0; whole && k < 16; ++k) {
                const char* cell = s.data() + i + 3 + 3 * k;
                const int a = hex_digit(cell[1]);
                const int b = hex_digit(cell[2]);
                whole = cell[0] == ' ' && a >= 0 && b >= 0;
                row[k] = static_cast<std::uint8_t>(a << 4 | b);
            }
            const auto at = static_cast<unsigned>(hi << 4 | lo);
            if (whole && at + 16 <= 256) {
                std::copy(row.begin(), row.end(), config.begin() + at);
                offset = at + 16;
                first = false;
                i += row_text;
                continue;
            }
        }
        // Most other tokens are two hex digits.
        if (i + 2 <= n && (i + 2 == n || ends_token(s[i + 2]))) {
            const int hi = hex_digit(s[i]);
            const int lo = hex_digit(s[i + 1]);
            if (hi >= 0 && lo >= 0) {
                if (offset > 0xFF)
                    w.fail("more than 256 bytes");
                config[offset++] = static_cast<std::uint8_t>(hi << 4 | lo);
                first = false;
                i += 2;
                continue;
            }
        }
        const std::size_t start = i;
        while (i < n && !ends_token(s[i]))
            ++i;
        std::string_view token = s.substr(start, i - start);
        unsigned v = 0;
        if (first && token.back() == ':') {
            token.remove_suffix(1);
            if (!hex_byte(token, v))
                w.fail("bad offset \"" + shown(token) + ":\"");
            offset = v;
        } else {
            if (!hex_byte(token, v))
                w.fail("bad hex byte \"" + shown(token) + "\"");
            if (offset > 0xFF)
                w.fail("more than 256 bytes");
            config[offset++] = static_cast<std::uint8_t>(v);
        }
        first = false;
    }
}

// A "config" string, read from the text in place unless it holds escapes
// other than line ends and blanks.
void read_config(cursor& c, const where& w, std::array<std::uint8_t, 256>& config)
{
    if (c.next() != kind::string)
        w.fail("expected a string");
    bool escaped = false;
    const std::string_view raw = c.raw_string(escaped);
    bool simple = true;
    for (std::size_t i = 0; escaped && simple && (i = raw.find('\\', i)) != std::string_view::npos; i += 2)
        simple = raw[i + 1] == 'n' || raw[i + 1] == 't' || raw[i + 1] == 'r' || raw[i + 1] == 'f';
    if (simple) {
        read_config(raw, w, config, true);
        return;
    }
    std::string decoded;
    jtext::decode(raw, decoded);
    read_config(decoded, w, config, false);
}

std::pair<std::uint8_t, std::uint8_t> read_range(cursor& c, const where& w)
{
    std::string scratch;
    const std::string_view s = text(c, w, scratch);
    const std::size_t dash = s.find('-');
    const auto from = static_cast<std::uint8_t>(c_number(s.substr(0, dash), w, 0xFF));
    const auto to =
        dash == std::string_view::npos ? from : static_cast<std::uint8_t>(c_number(s.substr(dash + 1), w, 0xFF));
    if (to < from)
        w.fail("empty range \"" + shown(s) + "\"");
    return {from, to};
}

// Bus numbers rise by at least one at each forwarding bridge, so functions
// nest in at most 256 levels: deeper ones could never answer.
constexpr int max_function_level = 256;

enum class place { root, behind, card };

// A function at nesting level `level` (1 in root or a card).  A card's
// function takes the extender's dev later; `card_dev` gets the one given.
function_node read_function(cursor& c, const where& w, place at, int level, std::optional<std::uint8_t>* card_dev)
{
    function_node f;
    bool has_dev = false;
    members(c, w, {"bus", "dev", "fn", "config", "bars", "readonly", "behind"}, [&](std::size_t k, const where& wk) {
        switch (k) {
        case 0:
            if (at == place::card)
                wk.fail("a card's functions take the extender's bus");
            if (at == place::behind)
                wk.fail("functions behind a bridge take the bus routing gives them");
            f.bus = number_as<std::uint8_t>(c, wk);
            break;
        case 1:
            f.dev = number_as<std::uint8_t>(c, wk, 31);
            has_dev = true;
            if (card_dev)
                *card_dev = f.dev;
            break;
        case 2: f.fn = number_as<std::uint8_t>(c, wk, 7); break;
        case 3: read_config(c, wk, f.config); break;
        case 4:
            f.has_bars = true;
            items(c, wk, [&](std::size_t, const where& wi) {
                const auto size = number_as<std::uint32_t>(c, wi);
                if (size & (size - 1))
                    wi.fail("a size must be 0 or a power of two");
                f.bar_sizes.push_back(size);
            });
            break;
        case 5: items(c, wk, [&](std::size_t, const where& wi) { f.readonly.push_back(read_range(c, wi)); }); break;
        default:
            items(c, wk, [&](std::size_t, const where& wi) {
                if (level == max_function_level)
                    wi.fail("functions nest behind at most 255 bridges");
                f.behind.push_back(read_function(c, wi, place::behind, level + 1, nullptr));
            });
            break;
        }
    });
    if (at != place::card && !has_dev)
        w.fail("missing \"dev\"");
    f.settle();
    return f;
}

void read_bios(cursor& c, const where& w, pci_bios_config& b)
{
    members(c, w, {"present", "version", "mechanisms", "last_bus", "ah", "edx", "refuse_calls"},
            [&](std::size_t k, const where& wk) {
                switch (k) {
                case 0: b.present = boolean(c, wk); break;
                case 1: {
                    std::string scratch;
                    const std::string_view v = text(c, wk, scratch);
                    const std::size_t dot = v.find('.');
                    auto bcd = [&](std::string_view digits, std::size_t most) {
                        if (digits.empty() || digits.size() > most ||
                            digits.find_first_not_of("0123456789") != std::string_view::npos)
                            wk.fail("expected a version such as \"2.10\"");
                        unsigned out = 0;
                        for (const char d : digits)
                            out = out << 4 | static_cast<unsigned>(d - '0');
                        return static_cast<std::uint8_t>(out);
                    };
                    if (dot == std::string_view::npos)
                        wk.fail("expected a version such as \"2.10\"");
                    b.bh = bcd(v.substr(0, dot), 2);
                    if (v.size() - dot - 1 != 2)
                        wk.fail("expected a version such as \"2.10\": two digits after the point");
                    b.bl = bcd(v.substr(dot + 1), 2);
                    break;
                }
                case 2: b.mechanisms = number_as<std::uint8_t>(c, wk); break;
                case 3:
                    if (null(c))
                        b.last_bus.reset();
                    else
                        b.last_bus = number_as<std::uint8_t>(c, wk);
                    break;
                case 4: b.ah = number_as<std::uint8_t>(c, wk); break;
                case 5: b.edx = number_as<std::uint32_t>(c, wk); break;
                default: b.refuse_calls = boolean(c, wk); break;
                }
            });
}

bios32_config read_bios32(cursor& c, const where& w)
{
    bios32_config b;
    bool has_address = false;
    members(c, w, {"address", "entry", "revision", "length", "checksum"}, [&](std::size_t k, const where& wk) {
        switch (k) {
        case 0:
            b.address = number_as<std::uint32_t>(c, wk);
            has_address = true;
            // The directory is searched for in steps of 4 bytes, up to a
            // signature in the last dword of the area.
            if (b.address < platform::bios_area_start || std::uint64_t{b.address} + 16 > platform::bios_area_end ||
                b.address % 4)
                wk.fail("must be a 4-byte boundary in the BIOS area (0xE0000 to 0xFFFFC)");
            break;
        case 1: b.entry = number_as<std::uint32_t>(c, wk); break;
        case 2: b.revision = number_as<std::uint8_t>(c, wk); break;
        case 3: b.length = number_as<std::uint8_t>(c, wk); break;
        default: {
            std::string scratch;
            const std::string_view v = text(c, wk, scratch);
            if (v != "good" && v != "bad")
                wk.fail("expected \"good\" or \"bad\"");
            b.good = v == "good";
            break;
        }
        }
    });
    if (!has_address)
        w.fail("missing \"address\"");
    return b;
}

std::uint8_t rail_bit(std::string_view name, const where& w)
{
    for (const rail& r : rails)
        if (name == r.name)
            return r.bit;
    w.fail("unknown rail \"" + shown(name) + "\" (+3.3V, +5V, +12V, -12V)");
}

beep read_beep(cursor& c, const where& w, bool off)
{
    beep b;
    const auto on = [&](std::size_t, const where& wk) {
        if (std::strcmp(wk.key, "on_ms") == 0)
            b.on_ms = number_as<std::uint32_t>(c, wk);
        else if (std::strcmp(wk.key, "off_ms") == 0)
            b.off_ms = number_as<std::uint32_t>(c, wk);
        else
            b.freq = number_as<std::uint8_t>(c, wk, 15);
    };
    if (off)
        members(c, w, {"on_ms", "off_ms", "freq"}, on);
    else
        members(c, w, {"on_ms", "freq"}, on);
    return b;
}

extender read_extender(cursor& c, const where& w)
{
    extender e;
    bool has_dev = false;
    std::vector<std::optional<std::uint8_t>> card_devs;  // as given in the card's functions
    members(c, w, {"bus", "dev", "module_address", "control", "module", "card", "plug", "beeps", "sounding"},
            [&](std::size_t k, const where& wk) {
                switch (k) {
                case 0: e.bus = number_as<std::uint8_t>(c, wk); break;
                case 1:
                    e.dev = number_as<std::uint8_t>(c, wk, 31);
                    has_dev = true;
                    break;
                case 2: e.module_address = number_as<std::uint8_t>(c, wk, 3); break;
                case 3:
                    e.control = number_as<std::uint8_t>(c, wk);
                    if (e.control & ~ctl_value_bits)
                        wk.fail("only the value bits 0x55 are kept; apply bits read 0");
                    break;
                case 4: e.module = number_as<std::uint8_t>(c, wk); break;
                case 5:
                    e.card_present = true;
                    members(c, wk, {"present", "functions", "shorts"}, [&](std::size_t ck, const where& wc) {
                        switch (ck) {
                        case 0: e.card_present = boolean(c, wc); break;
                        case 1:
                            items(c, wc, [&](std::size_t, const where& wf) {
                                card_devs.emplace_back();
                                e.card.push_back(read_function(c, wf, place::card, 1, &card_devs.back()));
                            });
                            break;
                        default:
                            items(c, wc, [&](std::size_t, const where& ws) {
                                std::string scratch;
                                e.shorts |= rail_bit(text(c, ws, scratch), ws);
                            });
                            break;
                        }
                    });
                    break;
                case 6:
                    items(c, wk, [&](std::size_t, const where& wp) {
                        plug_event ev;
                        std::string card;
                        members(c, wp, {"at_ms", "card"}, [&](std::size_t pk, const where& wv) {
                            if (pk == 0) {
                                ev.at_ms = number_as<std::uint32_t>(c, wv);
                            } else {
                                std::string scratch;
                                card = text(c, wv, scratch);
                            }
                        });
                        if (card != "in" && card != "out")
                            wp.at("card").fail("expected \"in\" or \"out\"");
                        ev.in = card == "in";
                        e.plug.push_back(ev);
                    });
                    break;
                case 7: items(c, wk, [&](std::size_t, const where& wb) { e.beeps.push_back(read_beep(c, wb, true)); }); break;
                default:
                    if (!null(c))
                        e.sounding = read_beep(c, wk, false);
                    break;
                }
            });
    if (!has_dev)
        w.fail("missing \"dev\"");
    for (std::size_t i = 0; i < e.card.size(); ++i) {
        if (card_devs[i] && *card_devs[i] != e.dev)
            w.at("card").at("functions").at(i).at("dev").fail(
                "a card's functions answer at the extender's slot, device " + std::to_string(e.dev));
        e.card[i].dev = e.dev;
    }
    return e;
}

key_event read_key(cursor& c, const where& w)
{
    key_event k;
    bool has_key = false;
    std::uint64_t read = 0;
    members(c, w, {"at_ms", "key", "read"}, [&](std::size_t m, const where& wm) {
        switch (m) {
        case 0: k.at_ms = number_as<std::uint32_t>(c, wm); break;
        case 1: {
            std::string scratch;
            k.key = text(c, wm, scratch);
            k.codes = key_codes(k.key);
            if (k.codes.empty())
                wm.fail("unknown key \"" + shown(k.key) + "\"");
            has_key = true;
            break;
        }
        default: read = number(c, wm, UINT64_MAX); break;
        }
    });
    if (!has_key)
        w.fail("missing \"key\"");
    if (read > k.codes.size())
        out_of_range(w.at("read"), std::to_string(read), k.codes.size());
    k.read = static_cast<int>(read);
    return k;
}

fault read_fault(cursor& outer, const where& w)
{
    fault f;
    if (outer.next() != kind::object)
        w.fail("expected an object");
    const std::string_view source = outer.skip();
    cursor c(source);
    std::string op;
    bool has_status = false, has_carry = false, carry = false;
    members(c, w,
            {"op", "width", "bus", "dev", "fn", "offset", "status", "carry", "value", "tag", "nth", "times"},
            [&](std::size_t k, const where& wk) {
                const auto opt = [&](std::optional<int>& out, std::uint64_t max) {
                    out = static_cast<int>(number(c, wk, max));
                };
                std::string scratch;
                switch (k) {
                case 0:
                    op = text(c, wk, scratch);
                    break;
                case 1:
                    opt(f.width, 4);
                    if (*f.width != 1 && *f.width != 2 && *f.width != 4)
                        wk.fail("expected 1, 2 or 4");
                    break;
                case 2: opt(f.bus, 255); break;
                case 3: opt(f.dev, 31); break;
                case 4: opt(f.fn, 7); break;
                case 5: opt(f.offset, 255); break;
                case 6:
                    f.status = number_as<std::uint8_t>(c, wk);
                    has_status = true;
                    break;
                case 7:
                    carry = boolean(c, wk);
                    has_carry = true;
                    break;
                case 8: f.value = number_as<std::uint32_t>(c, wk); break;
                case 9: {
                    f.tag = std::string(text(c, wk, scratch));
                    bool known = false;
                    std::string names;
                    for (const char* t : platform::alloc_tags) {
                        known = known || *f.tag == t;
                        names += (names.empty() ? "" : ", ") + std::string(t);
                    }
                    if (!known)
                        wk.fail("unknown allocation tag \"" + shown(*f.tag) + "\" (" + names + ")");
                    break;
                }
                case 10:
                    f.nth = number(c, wk, UINT64_MAX);
                    if (f.nth == 0)
                        wk.fail("counts from 1");
                    break;
                default: f.times = number(c, wk, UINT64_MAX); break;
                }
            });
    if (op == "read")
        f.op = fault::op_kind::read;
    else if (op == "write")
        f.op = fault::op_kind::write;
    else if (op == "find")
        f.op = fault::op_kind::find;
    else if (op == "alloc")
        f.op = fault::op_kind::alloc;
    else
        w.at("op").fail("expected \"read\", \"write\", \"find\" or \"alloc\"");
    if (f.value && f.op != fault::op_kind::read)
        w.at("value").fail("only a read fault can give a value");
    if (f.value && (has_status || has_carry))
        w.at("value").fail("a fault that gives a value succeeds: no \"status\" or \"carry\" with it");
    // A fault with a status or nothing else sets carry unless told otherwise.
    f.carry = has_carry ? carry : !f.value;
    f.source = source;
    return f;
}

// A root function at an extender's slot would answer in place of its card:
// the message when `f` is, or empty.
std::string function_at_a_slot(const function_node& f, const std::vector<extender>& extenders)
{
    for (std::size_t x = 0; x < extenders.size(); ++x)
        if (f.bus == extenders[x].bus && f.dev == extenders[x].dev) {
            char name[16];
            std::snprintf(name, sizeof name, "%02x:%02x.%x", f.bus, f.dev, f.fn);
            return std::string("function ") + name + " is at the slot of extenders[" + std::to_string(x) +
                   "] and would hide its card";
        }
    return {};
}

}  // namespace

void read_station(station_impl& s, std::string_view document, const std::string& base_dir)
{
    std::string error;
    if (!jtext::check(document, error))
        throw load_error(error);
    cursor c(document);
    const where top;
    std::string lspci;
    bool has_lspci = false;
    members(c, top,
            {"comment", "clock_ms", "clock_limit_ms", "pci_bios", "bios32", "lspci", "root", "extenders", "keys",
             "faults"},
            [&](std::size_t k, const where& wk) {
                switch (k) {
                case 0: s.comment = c.skip(); break;
                case 1: s.clock = number_as<std::uint32_t>(c, wk); break;
                case 2: s.clock_limit = number_as<std::uint32_t>(c, wk); break;
                case 3: read_bios(c, wk, s.bios); break;
                case 4:
                    if (!null(c))
                        s.bios32 = read_bios32(c, wk);
                    break;
                case 5: {
                    std::string scratch;
                    lspci = text(c, wk, scratch);
                    has_lspci = true;
                    break;
                }
                case 6:
                    items(c, wk, [&](std::size_t, const where& wi) {
                        s.root.push_back(read_function(c, wi, place::root, 1, nullptr));
                    });
                    break;
                case 7:
                    items(c, wk, [&](std::size_t, const where& wi) {
                        extender e = read_extender(c, wi);
                        for (const extender& other : s.extenders)
                            if (other.bus == e.bus && other.dev == e.dev)
                                wi.fail("two extenders at one slot");
                        s.extenders.push_back(std::move(e));
                    });
                    break;
                case 8: items(c, wk, [&](std::size_t, const where& wi) { s.keys.push_back(read_key(c, wi)); }); break;
                default:
                    items(c, wk, [&](std::size_t, const where& wi) { s.faults.push_back(read_fault(c, wi)); });
                    break;
                }
            });
    if (s.clock > s.limit())
        top.at("clock_ms").fail("past the clock limit of " + std::to_string(s.limit()) + " ms");
    for (std::size_t i = 0; i < s.root.size(); ++i)
        if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
            top.at("root").at(i).fail(what);
    if (has_lspci) {
        fs::path dump = lspci;
        if (dump.is_relative())
            dump = fs::path(base_dir) / dump;
        const std::size_t own = s.root.size();
        place_imported(read_lspci_dump(dump.string()), s.root);
        // The dump's functions that no bridge routes to are now first in root.
        for (std::size_t i = 0; i < s.root.size() - own; ++i)
            if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
                throw load_error(text::shown(dump.string()) + ": " + what);
    }
    s.sort_keys();
}

std::unique_ptr<station_impl> parse_station(std::string_view text, const std::string& name, const std::string& base_dir,
                                            std::string& error)
{
    try {
        auto impl = std::make_unique<station_impl>();
        impl->name = name;
        read_station(*impl, text, base_dir);
        return impl;
    } catch (const load_error& e) {
        error = text::shown(name) + ": " + e.what();
    } catch (const std::bad_alloc&) {
        error = text::shown(name) + ": out of memory while loading the station";
    } catch (const std::exception& e) {
        error = text::shown(name) + ": cannot load the station: " + e.what();
    }
    return nullptr;
}

}  // namespace sim
