// The station file: reading it into the model, writing the model back, and
// the station as a platform backend on top of the model.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_text.h"
#include "open_file.h"
#include "regular_file.h"
#include "replace_file.h"
#include "shown_text.h"
#include "sim.h"
#include "station.h"
#include "station_lock.h"
#include "station_impl.h"

namespace sim {

namespace {

namespace fs = std::filesystem;
using jtext::cursor;
using jtext::hex_digit;
using jtext::shown;
using kind = cursor::kind;

// --- Reading -------------------------------------------------------------

// A place in the document, for messages: "extenders[1].card.functions[0]".
// A chain on the stack, made into text only when something is wrong.
struct where {
    // Reserved for links made from a key; path() looks at `key` first, so a real index is never
    // mistaken for it.
    static constexpr std::size_t no_index = static_cast<std::size_t>(-1);
    // Points at the parent link, which is usually a local or a temporary in the caller. A link
    // must not outlive the one it came from, so pass it down by reference and do not store it.
    const where* up = nullptr;
    const char* key = nullptr;
    std::size_t index = no_index;

    where at(const char* k) const { return {this, k, no_index}; }
    where at(std::size_t i) const { return {this, nullptr, i}; }
    // Builds the text from the top down by recursion: top.at("extenders").at(1).at("card") goes
    // through "", "extenders" and "extenders[1]" to give "extenders[1].card".
    std::string path() const
    {
        // The link without a parent is the document itself. It has no text, which is also why the
        // first key gets no dot before it.
        if (!up)
            return {};
        std::string out = up->path();
        if (key)
            return out.empty() ? std::string(key) : out + "." + key;
        return out + "[" + std::to_string(index) + "]";
    }
    // Throws rather than returns, so the readers below need no error paths; parse_text catches it
    // and puts the station's name in front.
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
    // A `next` only looks at the kind of value ahead; the cursor moves with `enter_object` and the
    // reads that follow.
    if (c.next() != kind::object)
        w.fail("expected an object");
    c.enter_object();
    std::string scratch;
    for (std::string_view key; c.member(key, scratch);) {
        // The position in `keys` is what the callers switch on. Adding or moving a key in a list
        // means renumbering that caller's cases, and the last key often falls to `default`.
        std::size_t k = 0;
        for (const char* known : keys) {
            if (key == known)
                break;
            ++k;
        }
        // Unknown keys are errors, so a misspelt optional member is reported instead of silently
        // leaving its default in place.
        if (k == keys.size())
            w.fail("unknown key \"" + shown(key) + "\"");
        // Passes the literal from `keys`, not the `key` view: the link keeps a plain C pointer,
        // and the view may refer to `scratch`, which the next member reuses. The callback has to
        // consume the value, or the cursor is not at the next member when the loop goes on.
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
    // The index serves the callbacks and the messages; the cursor itself decides when the array
    // ends, so an empty array calls `on` not at all.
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
    // A prefix with no digits after it ("0x") is not a number. A lone "0" takes the octal branch
    // below and reads as 0, while "08" fails there because 8 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
        if (i == s.size())
            return 1;
    } else if (s[0] == '0') {
        base = 8;
    }
    v = 0;
    // Overflow is only noted, and the scan goes on, so that text with a bad character later on is
    // still reported as not a number rather than as too large.
    bool overflow = false;
    for (; i < s.size(); ++i) {
        const int digit = hex_digit(s[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return 1;
        const auto d = static_cast<unsigned>(digit);
        // Tests before multiplying, as v * base + d would wrap. In base 10 with v =
        // 1844674407370955161, a digit 5 still fits (the result is UINT64_MAX), but for a digit 6
        // the bound is 1844674407370955160 and the test catches it.
        if (v > (UINT64_MAX - d) / base)
            overflow = true;
        v = v * base + d;
    }
    return overflow ? 2 : 0;
}

// Takes the number as text, because one that overflowed 64 bits has no value to print and is shown
// as it was written.
[[noreturn]] void out_of_range(const where& w, const std::string& n, std::uint64_t max)
{
    w.fail("number " + n + " out of range (0 to " + std::to_string(max) + ")");
}

std::uint64_t c_number(std::string_view s, const where& w, std::uint64_t max)
{
    std::uint64_t v = 0;
    // Cases 1 and 2 need no break, since both calls are noreturn and leave by throwing.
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
        // A fraction such as 1.5 gets the same message as a value of the wrong type. The sign is
        // tested next, before the size, so a large negative number is told the lower bound too.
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
    // Strings exist here because JSON has no hexadecimal; the writer uses hex for registers, and
    // those values come back through this branch.
    case kind::string: {
        std::string scratch;
        return c_number(c.string(scratch), w, max);
    }
    default: w.fail("expected a number");
    }
}

// The default `max` is the largest value of T, so the cast at the end cannot lose bits. The inner
// cast matters: for uint8_t, ~T{} is the int -1, and only after going back to T does it become
// 255. A `max` passed by hand must fit T as well.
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

// The result may refer to `scratch`, so the caller keeps that string alive and unchanged for as
// long as it uses the view.
std::string_view text(cursor& c, const where& w, std::string& scratch)
{
    if (c.next() != kind::string)
        w.fail("expected a string");
    return c.string(scratch);
}

// Whether the value at the cursor is null (then passed over).
bool null(cursor& c)
{
    // When the value is something else the cursor stays in front of it, so a caller can write `if
    // (!null(c))` and then read the value normally.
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
    // The length of a whole row: "NN:" is 3 characters, and each of the 16 cells is a blank and
    // two digits, 51 in all.
    constexpr std::size_t row_text = 3 + 16 * 3;
    const auto ends_token = [&](char ch) { return blank(ch) || ch == '\n' || (raw && ch == '\\'); };
    // Carries over from line to line, so rows without an offset follow on from the last byte read.
    // A row with an offset may go back and overwrite earlier bytes, and bytes that no row names
    // keep the value `config` came with.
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
            // The row is collected here and copied only when every cell is good. A row with any
            // oddity leaves `config` alone and is read again token by token below, which finds the
            // exact cell to name in the message.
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
            // A row at 0xF0 ends at 256 exactly and is taken. One at 0xF8 would run past the
            // array, so it goes to the token path, which stores eight bytes and then reports too
            // many.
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
                // After the byte at 0xFF `offset` is 256, which is fine if nothing follows; the
                // check has to precede the store, not follow it.
                if (offset > 0xFF)
                    w.fail("more than 256 bytes");
                config[offset++] = static_cast<std::uint8_t>(hi << 4 | lo);
                first = false;
                i += 2;
                continue;
            }
        }
        // Reached for single digits, offsets and errors. The character at `i` is neither blank nor
        // line end here, so the token has at least one character and `back` below is valid.
        const std::size_t start = i;
        while (i < n && !ends_token(s[i]))
            ++i;
        std::string_view token = s.substr(start, i - start);
        unsigned v = 0;
        // Only the first token of a line can be an offset; later in a line "40:" is a bad hex
        // byte. A lone ":" leaves an empty token, which hex_byte refuses.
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
    // Moves two characters at a time, over the backslash and what it escapes, so that the second
    // half of an escaped backslash is not taken for the start of another escape. The checked text
    // has a character after each backslash.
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
    // Without a dash `dash` is npos, and substr(0, npos) is the whole string: "0x3C" gives {0x3C,
    // 0x3C} and "0x10-0x1F" gives {0x10, 0x1F}. A dash with nothing after it fails as an empty
    // number.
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

// Decides which address members a function may have: in root "dev" is required and "bus" optional
// (0 when absent), behind a bridge "dev" is required and "bus" refused, and on a card "bus" is
// refused and "dev" optional.
enum class place { root, behind, card };

// A function at nesting level `level` (1 in root or a card).  A card's
// function takes the extender's dev later; `card_dev` gets the one given.
function_node read_function(cursor& c, const where& w, place at, int level, std::optional<std::uint8_t>* card_dev)
{
    function_node f;
    bool has_dev = false;
    // The order of this list fixes the case numbers below. The lambda calls read_function again
    // for "behind", so the depth of the recursion is the nesting in the file.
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
            // Tells the caller that a "dev" was given, which f.dev alone cannot: 0 is a valid
            // device and also the default.
            if (card_dev)
                *card_dev = f.dev;
            break;
        case 2: f.fn = number_as<std::uint8_t>(c, wk, 7); break;
        case 3: read_config(c, wk, f.config); break;
        case 4:
            // Kept apart from the sizes so that an empty "bars" array and a missing one stay
            // different when the station is written back.
            f.has_bars = true;
            items(c, wk, [&](std::size_t, const where& wi) {
                const auto size = number_as<std::uint32_t>(c, wi);
                // A power of two has one bit set, and taking 1 away clears it: 0x1000 & 0x0FFF is
                // 0, while 0x1800 & 0x17FF leaves 0x1000 and is refused. For 0 the subtraction
                // wraps, but the result is still 0.
                if (size & (size - 1))
                    wi.fail("a size must be 0 or a power of two");
                f.bar_sizes.push_back(size);
            });
            break;
        case 5: items(c, wk, [&](std::size_t, const where& wi) { f.readonly.push_back(read_range(c, wi)); }); break;
        default:
            items(c, wk, [&](std::size_t, const where& wi) {
                // Checked for each item, before the call, so a function at level 256 may still
                // have an empty "behind" array. The limit also bounds the recursion here and in
                // the writer.
                if (level == max_function_level)
                    wi.fail("functions nest behind at most 255 bridges");
                f.behind.push_back(read_function(c, wi, place::behind, level + 1, nullptr));
            });
            break;
        }
    });
    if (at != place::card && !has_dev)
        w.fail("missing \"dev\"");
    // Must come after all members are read: it derives its results from the configuration bytes,
    // the sizes and the ranges, and these may stand in the file in any order.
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
                    // Packs decimal digits one to a nibble, as the version registers hold them:
                    // "2.10" gives bh 0x02 and bl 0x10. Letters are refused although a nibble
                    // could hold them.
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
                    // Two digits are required because "2.1" could mean 2.01 or 2.10. The test is
                    // made here, apart from `bcd`, which would accept a single digit.
                    if (v.size() - dot - 1 != 2)
                        wk.fail("expected a version such as \"2.10\": two digits after the point");
                    b.bl = bcd(v.substr(dot + 1), 2);
                    break;
                }
                case 2: b.mechanisms = number_as<std::uint8_t>(c, wk); break;
                case 3:
                    // Null is the written form of "not set", so it has to clear the value and not
                    // merely be skipped.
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
    // The address has no usable default, so its absence is noted and refused at the end; the other
    // members keep the defaults of bios32_config.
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
    // Shared by both lists below, in which "freq" has a different position (2 with "off_ms", 1
    // without). That is why it goes by the key's text and not by the index that the other readers
    // switch on.
    const auto on = [&](std::size_t, const where& wk) {
        if (std::strcmp(wk.key, "on_ms") == 0)
            b.on_ms = number_as<std::uint32_t>(c, wk);
        else if (std::strcmp(wk.key, "off_ms") == 0)
            b.off_ms = number_as<std::uint32_t>(c, wk);
        else
            b.freq = number_as<std::uint8_t>(c, wk, 15);
    };
    // A beep still sounding has no "off_ms" yet, so the key is refused there as unknown.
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
    // Runs parallel to e.card, one entry for each function. The comparison with the extender's
    // "dev" waits until the end, because "dev" may stand after "card" in the file.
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
                    // For example 0x03 has bit 1 outside 0x55 and is refused, while 0x05 is
                    // accepted.
                    if (e.control & ~ctl_value_bits)
                        wk.fail("only the value bits 0x55 are kept; apply bits read 0");
                    break;
                case 4: e.module = number_as<std::uint8_t>(c, wk); break;
                case 5:
                    // Naming a card is enough to have it in the slot; "present": false describes
                    // one that is known but out, whose functions are kept all the same.
                    e.card_present = true;
                    members(c, wk, {"present", "functions", "shorts"}, [&](std::size_t ck, const where& wc) {
                        switch (ck) {
                        case 0: e.card_present = boolean(c, wc); break;
                        case 1:
                            items(c, wc, [&](std::size_t, const where& wf) {
                                // The entry is added before the function is read, so that there is
                                // a place for its "dev" to go. The pointer stays valid during the
                                // call, since nothing else grows the vector: functions behind the
                                // card's own get a null pointer.
                                card_devs.emplace_back();
                                e.card.push_back(read_function(c, wf, place::card, 1, &card_devs.back()));
                            });
                            break;
                        default:
                            items(c, wc, [&](std::size_t, const where& ws) {
                                std::string scratch;
                                // The bits are or-ed together, so a rail named twice counts once.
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
                        // Checked after the members, so that an event without "card" is caught as
                        // well: its string is still empty. A missing "at_ms" is accepted as 0.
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
    // Each function of the card ends up with the extender's device number. One given in the file
    // must agree with it, and an omitted one is simply filled in.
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
            // key_codes gives an empty list for a name it does not know, so a key that gets past
            // here has at least one code.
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
    // Waits for the whole object, as "read" may come before "key". The bound is the number of
    // codes: a key with two codes (0 and a scan code) allows 0, 1 or 2, where 2 means the key has
    // been taken completely.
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
    // Steps the outer cursor past the whole object and keeps its text. A second cursor then reads
    // the members from that text, and the same text is stored in the fault, so that write_station
    // can put it back without knowing the members.
    const std::string_view source = outer.skip();
    cursor c(source);
    std::string op;
    bool has_status = false, has_carry = false, carry = false;
    members(c, w,
            {"op", "width", "bus", "dev", "fn", "offset", "status", "carry", "value", "tag", "nth", "times"},
            [&](std::size_t k, const where& wk) {
                // Sets the optional only when the member is there; one that is missing stays
                // empty, which is different from 0.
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
                    // Goes through the whole list even after a match, because the message needs
                    // every name.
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
    // A missing "op" leaves the string empty and ends in the same error as an unknown one.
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
    // These two checks concern several members at once, so they wait until all are read, whatever
    // their order.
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

// --- Writing -------------------------------------------------------------

// The member `name`: an array of `list`'s items, each laid out by `write`.
template <class List, class Write>
void write_array(jtext::writer& o, std::string_view name, const List& list, Write write)
{
    o.key(name);
    o.begin_array();
    for (const auto& v : list) {
        o.item();
        write(v);
    }
    o.end_array();
}

// Leaves out the members that read_function would refuse or fill in itself: "bus" anywhere but in
// root, and "dev" on a card. Passing the wrong flags would give a file that does not load again.
void write_function(jtext::writer& o, const function_node& f, bool root, bool card)
{
    o.begin_object();
    if (root) {
        o.key("bus");
        o.number(f.bus);
    }
    if (!card) {
        o.key("dev");
        o.number(f.dev);
    }
    o.key("fn");
    o.number(f.fn);
    o.key("config");
    o.config(f.config);
    if (f.has_bars)
        write_array(o, "bars", f.bar_sizes, [&](std::uint32_t size) { o.number(size); });
    if (!f.readonly.empty())
        write_array(o, "readonly", f.readonly, [&](const auto& range_of) {
            const auto& [from, to] = range_of;
            char range[16];
            // Both forms are those read_range accepts: {0x3C, 0x3C} becomes "0x3C" and {0x10,
            // 0x1F} becomes "0x10-0x1F".
            if (from == to)
                std::snprintf(range, sizeof range, "0x%02X", from);
            else
                std::snprintf(range, sizeof range, "0x%02X-0x%02X", from, to);
            o.string(range);
        });
    // Children take neither flag, so they get a "dev" but no "bus", also when the bridge above
    // them is on a card.
    if (!f.behind.empty())
        write_array(o, "behind", f.behind, [&](const function_node& child) { write_function(o, child, false, false); });
    o.end_object();
}

void write_beep(jtext::writer& o, const beep& b, bool off)
{
    o.begin_object();
    o.key("on_ms");
    o.number(b.on_ms);
    if (off) {
        o.key("off_ms");
        o.number(b.off_ms);
    }
    o.key("freq");
    o.number(b.freq);
    o.end_object();
}

void write_extender(jtext::writer& o, const extender& e)
{
    o.begin_object();
    o.key("bus");
    o.number(e.bus);
    o.key("dev");
    o.number(e.dev);
    o.key("module_address");
    o.number(e.module_address);
    o.key("control");
    o.hex(e.control, 2);
    o.key("module");
    o.hex(e.module, 2);
    o.key("card");
    o.begin_object();
    o.key("present");
    // Written even for an empty slot, as the reader takes a "card" object without "present" for a
    // card that is in.
    o.boolean(e.card_present);
    write_array(o, "functions", e.card, [&](const function_node& f) { write_function(o, f, false, true); });
    o.key("shorts");
    o.begin_array();
    // Follows the order of `rails`, not the order in the file, since only the bits were kept.
    for (const rail& r : rails)
        if (e.shorts & r.bit) {
            o.item();
            o.string(r.name);
        }
    o.end_array();
    o.end_object();
    write_array(o, "plug", e.plug, [&](const plug_event& p) {
        o.begin_object();
        o.key("at_ms");
        o.number(p.at_ms);
        o.key("card");
        o.string(p.in ? "in" : "out");
        o.end_object();
    });
    write_array(o, "beeps", e.beeps, [&](const beep& b) { write_beep(o, b, true); });
    // Left out when no beep is in progress, which the reader treats like null.
    if (e.sounding) {
        o.key("sounding");
        write_beep(o, *e.sounding, false);
    }
    o.end_object();
}

}  // namespace

void read_station(station_impl& s, std::string_view document, const std::string& base_dir)
{
    std::string error;
    // Everything after this relies on it: the cursor, the escape handling in read_config and the
    // rule that no key comes twice assume checked text. The cursor must not be put on a document
    // that failed here.
    if (!jtext::check(document, error))
        throw load_error(error);
    cursor c(document);
    const where top;
    // Only remembered while the members are read. The import places functions among those of
    // "root", which may come later in the file.
    std::string lspci;
    bool has_lspci = false;
    members(c, top,
            {"comment", "clock_ms", "clock_limit_ms", "pci_bios", "bios32", "lspci", "root", "extenders", "keys",
             "faults"},
            [&](std::size_t k, const where& wk) {
                switch (k) {
                // Any JSON value will do as a comment; its text is kept unparsed and written back
                // by `raw`.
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
                        // Compares with the extenders read so far, so the message names the later
                        // one of a pair.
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
    // Done after the members, because "clock_limit_ms" may follow "clock_ms". A clock equal to the
    // limit is accepted; with no limit given, 86,400,000 is the bound.
    if (s.clock > s.limit())
        top.at("clock_ms").fail("past the clock limit of " + std::to_string(s.limit()) + " ms");
    // Needs both "root" and "extenders" complete. It also has to run before the import, which puts
    // functions at the front of root and so shifts the indices away from those in the file.
    for (std::size_t i = 0; i < s.root.size(); ++i)
        if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
            top.at("root").at(i).fail(what);
    if (has_lspci) {
        fs::path dump = lspci;
        if (dump.is_relative())
            dump = fs::path(base_dir) / dump;
        // The growth of root over this count is the number of imported functions that found no
        // bridge. With 3 before and 5 after, root[0] and root[1] are from the dump.
        const std::size_t own = s.root.size();
        place_imported(read_lspci_dump(dump.string()), s.root);
        // The dump's functions that no bridge routes to are now first in root.
        for (std::size_t i = 0; i < s.root.size() - own; ++i)
            if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
                throw load_error(text::shown(dump.string()) + ": " + what);
    }
    // Comes last, as the order is built over the complete list of keys.
    s.sort_keys();
}

// Room enough for the written functions in `list` at JSON depth `depth`
// (memory reserved but not written costs nothing).
std::size_t room_for(const std::vector<function_node>& list, std::size_t depth)
{
    std::size_t n = 0;
    for (const function_node& f : list)
        n += 1024 + (12 + f.bar_sizes.size() + f.readonly.size()) * (2 * depth + 32) + room_for(f.behind, depth + 2);
    return n;
}

// Writes the present state, not the file's text: members with defaults are spelled out, and
// "lspci" is not written, because the imported functions are already in `root`. Loading the result
// therefore does not need the dump again.
std::string write_station(const station_impl& s)
{
    jtext::writer o;
    std::size_t room = 64 * 1024 + room_for(s.root, 2);
    for (const extender& e : s.extenders)
        room += 1024 + 64 * (e.plug.size() + e.beeps.size()) + room_for(e.card, 5);
    o.reserve(room);
    o.begin_object();
    if (s.comment) {
        o.key("comment");
        o.raw(*s.comment);
    }
    o.key("clock_ms");
    o.number(s.clock);
    // Written only when the file gave one, so that the default does not become a fixed setting of
    // the station.
    if (s.clock_limit) {
        o.key("clock_limit_ms");
        o.number(*s.clock_limit);
    }
    char version[8];
    // The reverse of `bcd` in read_bios: printing the nibbles in hex gives the decimal digits
    // back, 0x02 and 0x10 as "2.10". The second part is padded, since the reader insists on two
    // digits.
    std::snprintf(version, sizeof version, "%x.%02x", s.bios.bh, s.bios.bl);
    o.key("pci_bios");
    o.begin_object();
    o.key("present");
    o.boolean(s.bios.present);
    o.key("version");
    o.string(version);
    o.key("mechanisms");
    o.hex(s.bios.mechanisms, 2);
    o.key("last_bus");
    if (s.bios.last_bus)
        o.number(*s.bios.last_bus);
    else
        o.null();
    o.key("ah");
    o.number(s.bios.ah);
    o.key("edx");
    o.hex(s.bios.edx, 8);
    o.key("refuse_calls");
    o.boolean(s.bios.refuse_calls);
    o.end_object();
    if (s.bios32) {
        o.key("bios32");
        o.begin_object();
        o.key("address");
        o.hex(s.bios32->address, 5);
        o.key("entry");
        o.hex(s.bios32->entry, 5);
        o.key("revision");
        o.number(s.bios32->revision);
        o.key("length");
        o.number(s.bios32->length);
        o.key("checksum");
        o.string(s.bios32->good ? "good" : "bad");
        o.end_object();
    }
    write_array(o, "root", s.root, [&](const function_node& f) { write_function(o, f, true, false); });
    write_array(o, "extenders", s.extenders, [&](const extender& e) { write_extender(o, e); });
    write_array(o, "keys", s.keys, [&](const key_event& k) {
        o.begin_object();
        o.key("at_ms");
        o.number(k.at_ms);
        o.key("key");
        o.string(k.key);
        // Zero is what the reader assumes without the member, so keys not yet touched stay as
        // short as they were given.
        if (k.read) {
            o.key("read");
            o.number(static_cast<std::uint64_t>(k.read));
        }
        o.end_object();
    });
    // The stored text has no trace of `seen`, so the counts behind "nth" and "times" start again
    // with each load.
    write_array(o, "faults", s.faults, [&](const fault& f) { o.raw(f.source); });
    o.end_object();
    o.text() += '\n';
    // Moves the buffer out of the writer instead of copying it; `o` is not used again.
    return std::move(o.text());
}

bool save_station(const station_impl& s, const std::string& path, std::string& error)
{
    std::string body;
    try {
        // The whole text is made before the file is touched, so running out of memory here leaves
        // the old station file as it was.
        body = write_station(s);
    } catch (const std::bad_alloc&) {
        error = text::shown(path) + ": cannot write the station back: out of memory";
        return false;
    } catch (const std::exception& e) {
        error = text::shown(path) + ": cannot write the station back: " + e.what();
        return false;
    }
    const fileio::replace_result r = fileio::replace_file(path, body);
    if (r)
        return true;
    error = text::shown(path) + ": cannot write the station back: ";
    // The failure may concern another file than the station itself, and that file is then named as
    // well.
    if (r.where != path)
        error += text::shown(r.where) + ": ";
    error += std::strerror(r.error);
    return false;
}

// --- The station as a backend ---------------------------------------------

station::station(std::unique_ptr<station_impl> impl) : impl_(std::move(impl)) {}
station::~station()
{
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// The station owns the descriptor from here on and closes it in its destructor; the caller must
// not close it.
void station::hold_lock(int fd) { lock_fd_ = fd; }

namespace {
std::unique_ptr<station_impl> parse_text(std::string_view text, const std::string& name, const std::string& base_dir,
                                         std::string& error)
{
    // The handlers go from the particular to the general: load_error and bad_alloc both derive
    // from std::exception, so the last one would hide them if it stood first. On any failure the
    // half-filled model is dropped, and the caller gets null and a message.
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
}  // namespace

std::unique_ptr<station> station::parse(const std::string& text, const std::string& name,
                                        const std::string& base_dir, std::string& error)
{
    std::unique_ptr<station_impl> impl = parse_text(text, name, base_dir, error);
    return impl ? std::unique_ptr<station>(new station(std::move(impl))) : nullptr;
}

std::unique_ptr<station> station::load(const std::string& path, std::string& error)
{
    std::unique_ptr<station_impl> impl;
    try {
        file_text text;
        if (const std::string why = read_regular_file(path, text, "station file"); !why.empty()) {
            error = text::shown(path) + ": " + why;
            return nullptr;
        }
        // A bare file name has an empty parent; "." then makes a relative "lspci" path start at
        // the current directory.
        const fs::path parent = fs::path(path).parent_path();
        impl = parse_text(text.view(), path, parent.empty() ? "." : parent.string(), error);
        // A snapshot in the writer's own layout, for write_back to compare with. Comparing with
        // the file's text would show a difference for mere spacing or an omitted default, and
        // rewrite a station that had not changed.
        if (impl)
            impl->loaded = write_station(*impl);
    } catch (const std::bad_alloc&) {
        // The snapshot can run out of memory after the model was built. Without this reset the
        // load would report an error and still return a station.
        impl.reset();
        error = text::shown(path) + ": out of memory while loading the station";
    }
    if (!impl)
        return nullptr;
    // Set only on this path: a station made by `parse` keeps it empty and has no file to go back
    // to.
    impl->path = path;
    return std::unique_ptr<station>(new station(std::move(impl)));
}

std::string station::text() const { return write_station(*impl_); }
bool station::save(const std::string& path, std::string& error) const { return save_station(*impl_, path, error); }
std::uint32_t station::clock_ms() const { return impl_->clock; }

namespace {
// Why the station file `target` (a regular file, links resolved) could not
// be written back, or 0: a file that no write bit allows is kept as it is
// even by root, and one the caller cannot open for writing can be neither
// replaced nor written in place.
int write_back_refused(const std::string& target, const struct stat& st)
{
    // Mode 0444 is refused here, before the open, because for root the open would succeed. With
    // any write bit set, the open below decides for the actual caller.
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    // Opens without O_TRUNC, so the probe leaves the contents alone. O_NOFOLLOW refuses a link
    // that has appeared at the resolved name, and O_NONBLOCK keeps the open from hanging should a
    // FIFO be there by now.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}
}  // namespace

std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error, int lock_wait_ms)
{
    // A link is followed only where the kernel's rule for protected links
    // would: the lock is taken beside the file the station really is.
    std::string target;
    if (const int e = fileio::resolve_links(path, target)) {
        error = path + ": cannot open station file: " + std::strerror(e);
        return nullptr;
    }
    // A station that is missing or not a regular file gets no lock file:
    // the load says why.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return station::load(path, error);
    // Asked before anything is loaded, so that a run does not do its work on a station whose
    // result could not be kept.
    if (const int e = write_back_refused(target, st)) {
        error = path + ": cannot write the station back: " + std::strerror(e) + "; the station is not used";
        return nullptr;
    }
    // The lock is taken before the load and held until the station is destroyed. Loading first
    // would let another run write the file in between, and this run's write-back would then undo
    // that.
    const int lock = lock_station(path, target, error, lock_wait_ms);
    if (lock < 0)
        return nullptr;
    std::unique_ptr<station> s = station::load(path, error);
    // No station exists yet to own the lock, so this path has to close it here.
    if (!s) {
        ::close(lock);
        return nullptr;
    }
    s->hold_lock(lock);
    return s;
}

std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error)
{
    return open_station(path, error, station_lock_wait_ms);
}

platform::cfg_value station::config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    return impl_->config_read(width, bus, devfn, where);
}

platform::access station::config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                       std::uint32_t value)
{
    return impl_->config_write(width, bus, devfn, where, value);
}

std::vector<platform::pci_address> station::functions()
{
    std::vector<platform::pci_address> all;
    for (const station_impl::answer& a : impl_->answering())
        all.push_back(platform::address_of(a.bus, a.devfn));
    return all;
}

platform::bios_identity station::identity()
{
    const pci_bios_config& b = impl_->bios;
    return {b.ah, b.edx, b.mechanisms, b.bh, b.bl, b.last_bus};
}

std::uint8_t station::bios_area_byte(std::uint32_t phys) { return impl_->bios_byte(phys); }

// Adds in 64 bits so that the sum cannot wrap: 4294967290 + 10 is 4294967300, where 32 bits would
// give 4 and a time in the past.
void station::wait_ms(std::uint32_t ms) { impl_->advance_to(std::uint64_t{impl_->clock} + ms); }

bool station::key_hit()
{
    const key_event* k = impl_->next_key();
    // next_key also returns keys that are not due, hence the comparison: a key at 500 ms is not
    // there at 499 and is there at 500. The clock does not move, so a loop that only polls this
    // needs wait_ms to get further.
    return k && k->at_ms <= impl_->clock;
}

int station::key_read()
{
    station_impl& s = *impl_;
    const key_event* next = s.next_key();
    if (!next) {
        // One past the limit, again in 64 bits, as the limit itself may be the largest 32-bit
        // value.
        s.advance_to(std::uint64_t{s.limit()} + 1);  // waits for ever: ends at the clock limit
        return 0;
    }
    // Waiting for a key is a jump of the clock to its time. A key already due is taken at once,
    // and the clock does not go back.
    if (next->at_ms > s.clock)
        s.advance_to(next->at_ms);
    // next_key gives a const view of a key in this station's own, non-const list, so the cast is
    // allowed. Counting up `read` makes a two-code key give 0 on one call and its scan code on the
    // next; it also changes the station's state, so taking a key leads to a write-back.
    auto& k = const_cast<key_event&>(*next);
    return k.codes[static_cast<std::size_t>(k.read++)];
}

bool station::finish(std::string& error) { return impl_->write_back(error); }

}  // namespace sim
