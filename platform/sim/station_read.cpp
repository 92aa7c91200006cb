// The station file's reader: the JSON text checked and read into the
// model, every fault a load_error naming its place in the document.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>

#include "json_text.h"
#include "pci_cfg.h"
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
    // Marks a link of the chain that has no index. The top link has neither `up` nor key, and a
    // link with a null key is an array index.
    static constexpr std::size_t no_index = static_cast<std::size_t>(-1);
    // Points at the caller's own link, which is not copied. A link made by at() is therefore good
    // only while its parent lives, which holds for links passed down as arguments or chained
    // within one expression.
    const where* up = nullptr;
    const char* key = nullptr;
    std::size_t index = no_index;

    where at(const char* k) const { return {this, k, no_index}; }
    where at(std::size_t i) const { return {this, nullptr, i}; }
    // Builds the text from the top down by recursion. For extenders, 1, card the steps give
    // "extenders", then "extenders[1]", then "extenders[1].card": a key takes a dot only after
    // other text, an index takes brackets.
    std::string path() const
    {
        if (!up)
            return {};
        std::string out = up->path();
        if (key)
            return out.empty() ? std::string(key) : out + "." + key;
        return out + "[" + std::to_string(index) + "]";
    }
    // The one way out for a fault at a known place: it throws and does not return, so callers need
    // no return or break after it. The top link has an empty path and is shown as "top level".
    // parse_station puts the station's name in front.
    [[noreturn]] void fail(const std::string& what) const
    {
        const std::string p = path();
        throw load_error((p.empty() ? std::string("top level") : p) + ": " + what);
    }
};

// An object's key: its name in the file and the enumerator its reader
// switches on.  Each object's keys are an enum and a table of them in the
// enum's order, checked by names_every_key.
template <class Key>
struct key_name {
    const char* name;
    Key key;
};

// Whether `keys` names each enumerator of Key, from the first to `last`,
// once and in their order.
template <class Key, std::size_t N>
constexpr bool names_every_key(const key_name<Key> (&keys)[N], Key last)
{
    // The count goes by `last`, so an enumerator added behind it must also become the `last` given
    // in the static_assert, or the table is still checked against the old end.
    if (N != static_cast<std::size_t>(last) + 1)
        return false;
    for (std::size_t i = 0; i < N; ++i)
        if (keys[i].key != static_cast<Key>(i))
            return false;
    return true;
}

// Reads the members of an object whose keys must be among `keys`; `on(k)`
// reads the value of key k at the cursor.  (The text is checked: no key
// comes twice.)
template <class Key, std::size_t N, class On>
void members(cursor& c, const where& w, const key_name<Key> (&keys)[N], On&& on)
{
    if (c.next() != kind::object)
        w.fail("expected an object");
    c.enter_object();
    std::string scratch;
    // `key` may lie in `scratch` and has no terminating zero, so the place handed to `on` uses the
    // name from the table, whose text lives for the whole program.
    for (std::string_view key; c.member(key, scratch);) {
        std::size_t k = 0;
        for (const key_name<Key>& known : keys) {
            if (key == known.name)
                break;
            ++k;
        }
        // No table entry matched. A misspelt key is an error here and is not passed over, so a
        // typing mistake in the file cannot quietly leave a default in force.
        if (k == N)
            w.fail("unknown key \"" + shown(key) + "\"");
        // `on` has to move the cursor past the value, by reading or skipping it, since the loop
        // goes straight on to the next member.
        on(keys[k].key, w.at(keys[k].name));
    }
}

// Reads the items of an array: `on(i)` reads item i at the cursor.
template <class On>
void items(cursor& c, const where& w, On&& on)
{
    if (c.next() != kind::array)
        w.fail("expected an array");
    // An empty array makes no call of `on`; as in members(), `on` must leave the cursor behind the
    // item it was given.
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
        // "0x" with no digit after it is not a number.
        if (i == s.size())
            return 1;
    } else if (s[0] == '0') {
        // The leading zero is left in place as the first octal digit. So "0" reads as 0, "017" as
        // 15, and "08" is refused because 8 is not below the base.
        base = 8;
    }
    v = 0;
    // Overflow is noted and the scan goes on, so that a bad character further along still makes
    // the text "not a number" and not "too large".
    bool overflow = false;
    for (; i < s.size(); ++i) {
        const int digit = hex_digit(s[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return 1;
        const auto d = static_cast<unsigned>(digit);
        // Tests before multiplying whether v * base + d still fits. In base 10 with v =
        // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while 6 makes the
        // quotient one smaller and counts as overflow. After that v wraps and has no meaning.
        if (v > (UINT64_MAX - d) / base)
            overflow = true;
        v = v * base + d;
    }
    return overflow ? 2 : 0;
}

// Takes the number as text, because one that is too large for 64 bits has no value to print and is
// shown as it was written.
[[noreturn]] void out_of_range(const where& w, const std::string& n, std::uint64_t max)
{
    w.fail("number " + n + " out of range (0 to " + std::to_string(max) + ")");
}

// Reads C notation up to `max` inclusive. Both error cases leave by an exception, so case 1 does
// not run on into case 2.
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
    // Both spellings obey the same `max`: 31 and "0x1F" give the same value. The string form
    // exists because JSON itself has no hexadecimal numbers.
    switch (c.next()) {
    case kind::number: {
        const cursor::number_token t = c.number();
        // The order of these tests picks the message: a fraction is no number here, a negative one
        // gets the permitted range, and `value` is looked at only once `overflow` is known to be
        // false.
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

// The default limit is the largest value of an unsigned T. For std::uint8_t, ~T{} is computed as
// int and gives -1, and the inner cast brings it back to 255. A `max` given by the caller must
// itself fit in T, or the final cast would cut the value.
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

// The view returned may lie in `scratch`, so the caller must keep that string alive and unchanged
// for as long as it uses the view, or copy the text.
std::string_view text(cursor& c, const where& w, std::string& scratch)
{
    if (c.next() != kind::string)
        w.fail("expected a string");
    return c.string(scratch);
}

// Whether the value at the cursor is null (then passed over).
bool null(cursor& c)
{
    // A value of another kind stays unread, so the caller can go on to read it from the same
    // cursor, as "last_bus", "bios32" and "sounding" do.
    if (c.next() != kind::null)
        return false;
    c.null();
    return true;
}

// One or two hex digits.
bool hex_byte(std::string_view token, unsigned& out)
{
    // `out` is written only on success. "a" gives 10 and "1f" gives 31; an empty token or one of
    // three characters is refused.
    if (token.empty() || token.size() > 2)
        return false;
    const int hi = hex_digit(token[0]);
    const int lo = token.size() == 2 ? hex_digit(token[1]) : 0;
    if (hi < 0 || lo < 0)
        return false;
    out = static_cast<unsigned>(token.size() == 2 ? hi << 4 | lo : hi);
    return true;
}

// The line feed is left out on purpose: it separates tokens too, but it also starts a new line,
// where an offset may stand, so read_config handles it apart.
bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Configuration bytes: hex bytes separated by blanks or line ends; a line
// may start with an offset in lspci form ("40:").  `raw`: `s` is a string
// as the JSON text holds it, whose only escapes are \n, \t, \r and \f.
void read_config(std::string_view s, const where& w, std::array<std::uint8_t, 256>& config, bool raw)
{
    // Length of a whole row: the three characters "NN:" and sixteen cells of a space and two
    // digits, 51 in all.
    constexpr std::size_t row_text = 3 + 16 * 3;
    // In raw text the backslash of an escape ends a token as well, since the permitted escapes all
    // stand for white space.
    const auto ends_token = [&](char ch) { return blank(ch) || ch == '\n' || (raw && ch == '\\'); };
    // Where the next byte goes. It carries over from line to line, so lines without an offset
    // simply continue, and an offset may skip bytes, which keep what `config` held before, or go
    // back and overwrite some.
    unsigned offset = 0;
    bool first = true;  // no token yet on this line
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const char ch = s[i];
        if (raw && ch == '\\') {
            // Of the four escapes only \n opens a new line. The others leave `first` as it is, so
            // an offset may follow an indent. The text was checked, so a backslash has a character
            // after it.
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
            // A shortcut for speed: the row is gathered in `row` first and copied only if every
            // cell fits the layout. If not, nothing has changed and the same text is read again
            // token by token below, which also finds the exact message.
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
            // A row that would run past the end takes the slow path. At offset f8 the sum is 264,
            // so the slow path stores eight bytes and then reports the ninth.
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
            // Needs a separator or the end right behind the two digits, so "40:" does not match
            // and falls through to the code that knows offsets.
            const int hi = hex_digit(s[i]);
            const int lo = hex_digit(s[i + 1]);
            if (hi >= 0 && lo >= 0) {
                if (offset >= cfg::space_size)
                    w.fail("more than 256 bytes");
                config[offset++] = static_cast<std::uint8_t>(hi << 4 | lo);
                first = false;
                i += 2;
                continue;
            }
        }
        // What is left is an offset, a single digit or a fault. The character at `i` is no
        // separator, so the token has at least one character and back() is valid.
        const std::size_t start = i;
        while (i < n && !ends_token(s[i]))
            ++i;
        std::string_view token = s.substr(start, i - start);
        unsigned v = 0;
        // A colon counts only on the first token of a line. "40: 01 02" puts 01 at 0x40 and 02 at
        // 0x41, whereas "01 40:" fails on "40:" as a bad hex byte.
        if (first && token.back() == ':') {
            token.remove_suffix(1);
            if (!hex_byte(token, v))
                w.fail("bad offset \"" + shown(token) + ":\"");
            offset = v;
        } else {
            if (!hex_byte(token, v))
                w.fail("bad hex byte \"" + shown(token) + "\"");
            if (offset >= cfg::space_size)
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
    // Looks at each escape in turn and stops at the first that is not plain white space. Stepping
    // by two skips the escaped character too, so the second backslash of an escaped backslash is
    // not taken for the start of another escape. Without escapes the loop does not run.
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

// Both ends belong to the range: "0x10-0x1F" gives {16, 31}, and a lone "4" gives {4, 4}. A
// missing end, as in "-5" or "5-", leaves an empty part that c_number refuses as not a number.
std::pair<std::uint8_t, std::uint8_t> read_range(cursor& c, const where& w)
{
    std::string scratch;
    const std::string_view s = text(c, w, scratch);
    const std::size_t dash = s.find('-');
    constexpr std::uint64_t last = cfg::space_size - 1;
    const auto from = static_cast<std::uint8_t>(c_number(s.substr(0, dash), w, last));
    const auto to =
        dash == std::string_view::npos ? from : static_cast<std::uint8_t>(c_number(s.substr(dash + 1), w, last));
    if (to < from)
        w.fail("empty range \"" + shown(s) + "\"");
    return {from, to};
}

// Bus numbers rise by at least one at each forwarding bridge, so functions
// nest in at most 256 levels: deeper ones could never answer.
constexpr int max_function_level = 256;

// Where a function stands decides which of its address keys are taken: in root "bus" is optional
// and "dev" required; behind a bridge "dev" is required and "bus" refused; in a card "bus" is
// refused and "dev" may be left out.
enum class place { root, behind, card };

enum class function_key { bus, dev, fn, config, bars, readonly, behind };
constexpr key_name<function_key> function_keys[] = {
    {"bus", function_key::bus},       {"dev", function_key::dev},   {"fn", function_key::fn},
    {"config", function_key::config}, {"bars", function_key::bars}, {"readonly", function_key::readonly},
    {"behind", function_key::behind},
};
static_assert(names_every_key(function_keys, function_key::behind));

// A function at nesting level `level` (1 in root or a card).  A card's
// function takes the extender's dev later; `card_dev` gets the one given.
function_node read_function(cursor& c, const where& w, place at, int level, std::optional<std::uint8_t>* card_dev)
{
    // Members not named in the file keep the values function_node starts with. The keys may come
    // in any order, so rules that need several of them wait until members() has returned.
    function_node f;
    bool has_dev = false;
    members(c, w, function_keys, [&](function_key k, const where& wk) {
        switch (k) {
        case function_key::bus:
            if (at == place::card)
                wk.fail("a card's functions take the extender's bus");
            if (at == place::behind)
                wk.fail("functions behind a bridge take the bus routing gives them");
            f.bus = number_as<std::uint8_t>(c, wk);
            break;
        case function_key::dev:
            f.dev = number_as<std::uint8_t>(c, wk, 31);
            has_dev = true;
            if (card_dev)
                *card_dev = f.dev;
            break;
        case function_key::fn: f.fn = number_as<std::uint8_t>(c, wk, 7); break;
        case function_key::config: read_config(c, wk, f.config); break;
        case function_key::bars:
            // Set even for an empty array, so that "bars": [] can be told from no "bars" at all.
            f.has_bars = true;
            items(c, wk, [&](std::size_t, const where& wi) {
                const auto size = number_as<std::uint32_t>(c, wi);
                // Clears the lowest set bit: 0x1000 & 0xFFF is 0 and passes, 0x1800 & 0x17FF
                // leaves 0x1000 and fails. For 0 the subtraction wraps, and the result is still 0.
                if (size & (size - 1))
                    wi.fail("a size must be 0 or a power of two");
                f.bar_sizes.push_back(size);
            });
            break;
        case function_key::readonly:
            items(c, wk, [&](std::size_t, const where& wi) { f.readonly.push_back(read_range(c, wi)); });
            break;
        case function_key::behind:
            items(c, wk, [&](std::size_t, const where& wi) {
                // Tested before going down, which also bounds the recursion. A function at level
                // 256 already has 255 bridges above it and may not have anything behind it.
                if (level == max_function_level)
                    wi.fail("functions nest behind at most 255 bridges");
                // Functions behind a card's bridge are read as place::behind, so they need a "dev"
                // of their own; only the card's top functions leave it to the extender.
                f.behind.push_back(read_function(c, wi, place::behind, level + 1, nullptr));
            });
            break;
        }
    });
    if (at != place::card && !has_dev)
        w.fail("missing \"dev\"");
    // Comes last, when config, bars, readonly and the functions behind are in, whatever their
    // order in the file.
    f.settle();
    return f;
}

enum class bios_key { present, version, mechanisms, last_bus, ah, edx, refuse_calls };
constexpr key_name<bios_key> bios_keys[] = {
    {"present", bios_key::present},           {"version", bios_key::version}, {"mechanisms", bios_key::mechanisms},
    {"last_bus", bios_key::last_bus},         {"ah", bios_key::ah},           {"edx", bios_key::edx},
    {"refuse_calls", bios_key::refuse_calls},
};
static_assert(names_every_key(bios_keys, bios_key::refuse_calls));

// Fills the caller's structure in place, so a key that is left out keeps the value already there.
void read_bios(cursor& c, const where& w, pci_bios_config& b)
{
    members(c, w, bios_keys, [&](bios_key k, const where& wk) {
        switch (k) {
        case bios_key::present: b.present = boolean(c, wk); break;
        case bios_key::version: {
            std::string scratch;
            const std::string_view v = text(c, wk, scratch);
            const std::size_t dot = v.find('.');
            // Packs decimal digits into nibbles, the way the version is held in BH and BL: "2.10"
            // gives bh = 0x02 and bl = 0x10, not 10. At most two digits fit the byte returned.
            auto bcd = [&](std::string_view digits, std::size_t most) {
                if (digits.empty() || digits.size() > most ||
                    digits.find_first_not_of("0123456789") != std::string_view::npos)
                    wk.fail("expected a version such as \"2.10\"");
                unsigned out = 0;
                for (const char d : digits)
                    out = out << 4 | static_cast<unsigned>(d - '0');
                return static_cast<std::uint8_t>(out);
            };
            // Has to come before the substr calls and the length test, which use `dot` as a real
            // position.
            if (dot == std::string_view::npos)
                wk.fail("expected a version such as \"2.10\"");
            b.bh = bcd(v.substr(0, dot), 2);
            // The minor part must have exactly two digits: "2.10" has 4 - 1 - 1 = 2, while "2.1"
            // is refused, as it would otherwise become 0x01.
            if (v.size() - dot - 1 != 2)
                wk.fail("expected a version such as \"2.10\": two digits after the point");
            b.bl = bcd(v.substr(dot + 1), 2);
            break;
        }
        case bios_key::mechanisms: b.mechanisms = number_as<std::uint8_t>(c, wk); break;
        case bios_key::last_bus:
            // null clears the value, which is not the same as 0: bus 0 is a real last bus.
            if (null(c))
                b.last_bus.reset();
            else
                b.last_bus = number_as<std::uint8_t>(c, wk);
            break;
        case bios_key::ah: b.ah = number_as<std::uint8_t>(c, wk); break;
        case bios_key::edx: b.edx = number_as<std::uint32_t>(c, wk); break;
        case bios_key::refuse_calls: b.refuse_calls = boolean(c, wk); break;
        }
    });
}

enum class bios32_key { address, entry, revision, length, checksum };
constexpr key_name<bios32_key> bios32_keys[] = {
    {"address", bios32_key::address}, {"entry", bios32_key::entry},       {"revision", bios32_key::revision},
    {"length", bios32_key::length},   {"checksum", bios32_key::checksum},
};
static_assert(names_every_key(bios32_keys, bios32_key::checksum));

bios32_config read_bios32(cursor& c, const where& w)
{
    bios32_config b;
    bool has_address = false;
    members(c, w, bios32_keys, [&](bios32_key k, const where& wk) {
        switch (k) {
        case bios32_key::address:
            b.address = number_as<std::uint32_t>(c, wk);
            has_address = true;
            // The directory is searched for in steps of 4 bytes, up to a
            // signature in the last dword of the area.
            if (b.address < platform::bios_area_start || std::uint64_t{b.address} + 16 > platform::bios_area_end ||
                b.address % 4)
                wk.fail("must be a 4-byte boundary in the BIOS area (0xE0000 to 0xFFFFC)");
            break;
        case bios32_key::entry: b.entry = number_as<std::uint32_t>(c, wk); break;
        case bios32_key::revision: b.revision = number_as<std::uint8_t>(c, wk); break;
        case bios32_key::length: b.length = number_as<std::uint8_t>(c, wk); break;
        case bios32_key::checksum: {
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

// Gives the bit of the rail, which the caller ORs into `shorts`; naming a rail twice changes
// nothing. The name must match the table exactly, sign included.
std::uint8_t rail_bit(std::string_view name, const where& w)
{
    for (const rail& r : rails)
        if (name == r.name)
            return r.bit;
    w.fail("unknown rail \"" + shown(name) + "\" (+3.3V, +5V, +12V, -12V)");
}

enum class beep_key { on_ms, off_ms, freq };
constexpr key_name<beep_key> beep_keys[] = {
    {"on_ms", beep_key::on_ms},
    {"off_ms", beep_key::off_ms},
    {"freq", beep_key::freq},
};
static_assert(names_every_key(beep_keys, beep_key::freq));
// The beep in progress has no end yet.
constexpr key_name<beep_key> sounding_keys[] = {{"on_ms", beep_key::on_ms}, {"freq", beep_key::freq}};

// `off` picks the table of permitted keys, while one lambda serves both. With `off` false,
// "off_ms" is not in the table and is reported as an unknown key, so b.off_ms stays as beep sets
// it.
beep read_beep(cursor& c, const where& w, bool off)
{
    beep b;
    const auto on = [&](beep_key k, const where& wk) {
        switch (k) {
        case beep_key::on_ms: b.on_ms = number_as<std::uint32_t>(c, wk); break;
        case beep_key::off_ms: b.off_ms = number_as<std::uint32_t>(c, wk); break;
        case beep_key::freq: b.freq = number_as<std::uint8_t>(c, wk, 15); break;
        }
    };
    if (off)
        members(c, w, beep_keys, on);
    else
        members(c, w, sounding_keys, on);
    return b;
}

enum class extender_key { bus, dev, module_address, control, module, card, plug, beeps, sounding };
constexpr key_name<extender_key> extender_keys[] = {
    {"bus", extender_key::bus},
    {"dev", extender_key::dev},
    {"module_address", extender_key::module_address},
    {"control", extender_key::control},
    {"module", extender_key::module},
    {"card", extender_key::card},
    {"plug", extender_key::plug},
    {"beeps", extender_key::beeps},
    {"sounding", extender_key::sounding},
};
static_assert(names_every_key(extender_keys, extender_key::sounding));

enum class card_key { present, functions, shorts };
constexpr key_name<card_key> card_keys[] = {
    {"present", card_key::present},
    {"functions", card_key::functions},
    {"shorts", card_key::shorts},
};
static_assert(names_every_key(card_keys, card_key::shorts));

enum class plug_key { at_ms, card };
constexpr key_name<plug_key> plug_keys[] = {{"at_ms", plug_key::at_ms}, {"card", plug_key::card}};
static_assert(names_every_key(plug_keys, plug_key::card));

extender read_extender(cursor& c, const where& w)
{
    extender e;
    bool has_dev = false;
    // Runs parallel to e.card: entry i is the "dev" that function i gave, or empty. It is kept
    // aside because the extender's own "dev" may come later in the file.
    std::vector<std::optional<std::uint8_t>> card_devs;  // as given in the card's functions
    members(c, w, extender_keys, [&](extender_key k, const where& wk) {
        switch (k) {
        case extender_key::bus: e.bus = number_as<std::uint8_t>(c, wk); break;
        case extender_key::dev:
            e.dev = number_as<std::uint8_t>(c, wk, 31);
            has_dev = true;
            break;
        case extender_key::module_address: e.module_address = number_as<std::uint8_t>(c, wk, 3); break;
        case extender_key::control:
            e.control = number_as<std::uint8_t>(c, wk);
            // Refuses any bit outside 0x55: 0x41 passes, 0x42 fails because of bit 1.
            if (e.control & ~ctl_value_bits)
                wk.fail("only the value bits 0x55 are kept; apply bits read 0");
            break;
        case extender_key::module: e.module = number_as<std::uint8_t>(c, wk); break;
        case extender_key::card:
            // The mere "card" key means that a card is in the slot. Setting this before the
            // members are read lets "present": false override it, for a card that is described but
            // not plugged in.
            e.card_present = true;
            members(c, wk, card_keys, [&](card_key ck, const where& wc) {
                switch (ck) {
                case card_key::present: e.card_present = boolean(c, wc); break;
                case card_key::functions:
                    items(c, wc, [&](std::size_t, const where& wf) {
                        // The entry is added before the function is read, and nothing else adds to
                        // card_devs meanwhile, so the pointer to back() stays valid during the
                        // call.
                        card_devs.emplace_back();
                        e.card.push_back(read_function(c, wf, place::card, 1, &card_devs.back()));
                    });
                    break;
                case card_key::shorts:
                    items(c, wc, [&](std::size_t, const where& ws) {
                        std::string scratch;
                        e.shorts |= rail_bit(text(c, ws, scratch), ws);
                    });
                    break;
                }
            });
            break;
        case extender_key::plug:
            items(c, wk, [&](std::size_t, const where& wp) {
                plug_event ev;
                std::string card;
                members(c, wp, plug_keys, [&](plug_key pk, const where& wv) {
                    switch (pk) {
                    case plug_key::at_ms: ev.at_ms = number_as<std::uint32_t>(c, wv); break;
                    case plug_key::card: {
                        std::string scratch;
                        card = text(c, wv, scratch);
                        break;
                    }
                    }
                });
                // Checked after the members, so that an event without "card" fails here as well,
                // with the place named as if the key were there.
                if (card != "in" && card != "out")
                    wp.at("card").fail("expected \"in\" or \"out\"");
                ev.in = card == "in";
                e.plug.push_back(ev);
            });
            break;
        case extender_key::beeps:
            items(c, wk, [&](std::size_t, const where& wb) { e.beeps.push_back(read_beep(c, wb, true)); });
            break;
        case extender_key::sounding:
            // null means that no beep is in progress and leaves e.sounding as it was.
            if (!null(c))
                e.sounding = read_beep(c, wk, false);
            break;
        }
    });
    if (!has_dev)
        w.fail("missing \"dev\"");
    // Now the extender's "dev" is certain. A card function may repeat it but not contradict it;
    // one that gave none gets it here, so the whole card ends up at one device number.
    for (std::size_t i = 0; i < e.card.size(); ++i) {
        if (card_devs[i] && *card_devs[i] != e.dev)
            w.at("card").at("functions").at(i).at("dev").fail(
                "a card's functions answer at the extender's slot, device " + std::to_string(e.dev));
        e.card[i].dev = e.dev;
    }
    return e;
}

enum class key_event_key { at_ms, key, read };
constexpr key_name<key_event_key> key_event_keys[] = {
    {"at_ms", key_event_key::at_ms},
    {"key", key_event_key::key},
    {"read", key_event_key::read},
};
static_assert(names_every_key(key_event_keys, key_event_key::read));

key_event read_key(cursor& c, const where& w)
{
    key_event k;
    bool has_key = false;
    // Held at full width until the key's codes are known, as "read" may come before "key" in the
    // file.
    std::uint64_t read = 0;
    members(c, w, key_event_keys, [&](key_event_key m, const where& wm) {
        switch (m) {
        case key_event_key::at_ms: k.at_ms = number_as<std::uint32_t>(c, wm); break;
        case key_event_key::key: {
            std::string scratch;
            k.key = text(c, wm, scratch);
            k.codes = key_codes(k.key);
            // An empty list of codes is how an unknown name shows.
            if (k.codes.empty())
                wm.fail("unknown key \"" + shown(k.key) + "\"");
            has_key = true;
            break;
        }
        case key_event_key::read: read = number(c, wm, UINT64_MAX); break;
        }
    });
    if (!has_key)
        w.fail("missing \"key\"");
    // `read` may equal the number of codes but not pass it: a key with two codes takes 0, 1 or 2.
    // This bound also comes before the narrowing to int.
    if (read > k.codes.size())
        out_of_range(w.at("read"), std::to_string(read), k.codes.size());
    k.read = static_cast<int>(read);
    return k;
}

enum class fault_key { op, width, bus, dev, fn, offset, status, carry, value, tag, nth, times };
constexpr key_name<fault_key> fault_keys[] = {
    {"op", fault_key::op},         {"width", fault_key::width}, {"bus", fault_key::bus},
    {"dev", fault_key::dev},       {"fn", fault_key::fn},       {"offset", fault_key::offset},
    {"status", fault_key::status}, {"carry", fault_key::carry}, {"value", fault_key::value},
    {"tag", fault_key::tag},       {"nth", fault_key::nth},     {"times", fault_key::times},
};
static_assert(names_every_key(fault_keys, fault_key::times));

fault read_fault(cursor& outer, const where& w)
{
    fault f;
    if (outer.next() != kind::object)
        w.fail("expected an object");
    // skip() moves the outer cursor past the whole object and yields its text. The members are
    // then read by a second cursor over that text, so the fault can keep its own source as
    // written.
    const std::string_view source = outer.skip();
    cursor c(source);
    std::string op;
    bool has_status = false, has_carry = false, carry = false;
    members(c, w, fault_keys, [&](fault_key k, const where& wk) {
        // For the fields that may be absent: one that is not given stays empty, which differs from
        // a given 0. The limits used below all fit in an int.
        const auto opt = [&](std::optional<int>& out, std::uint64_t max) {
            out = static_cast<int>(number(c, wk, max));
        };
        std::string scratch;
        switch (k) {
        case fault_key::op: op = text(c, wk, scratch); break;
        case fault_key::width:
            opt(f.width, 4);
            // The limit of 4 has already refused larger numbers; this turns away 0 and 3.
            if (*f.width != 1 && *f.width != 2 && *f.width != 4)
                wk.fail("expected 1, 2 or 4");
            break;
        case fault_key::bus: opt(f.bus, 255); break;
        case fault_key::dev: opt(f.dev, 31); break;
        case fault_key::fn: opt(f.fn, 7); break;
        case fault_key::offset: opt(f.offset, 255); break;
        case fault_key::status:
            f.status = number_as<std::uint8_t>(c, wk);
            has_status = true;
            break;
        case fault_key::carry:
            carry = boolean(c, wk);
            has_carry = true;
            break;
        case fault_key::value: f.value = number_as<std::uint32_t>(c, wk); break;
        case fault_key::tag: {
            // The tag is kept first and checked after, which does no harm since a bad one ends the
            // load.
            f.tag = std::string(text(c, wk, scratch));
            bool known = false;
            std::string names;
            // Runs through the whole list even after a match, because the same loop collects the
            // names for the message.
            for (const char* t : platform::alloc_tags) {
                known = known || *f.tag == t;
                names += (names.empty() ? "" : ", ") + std::string(t);
            }
            if (!known)
                wk.fail("unknown allocation tag \"" + shown(*f.tag) + "\" (" + names + ")");
            break;
        }
        case fault_key::nth:
            f.nth = number(c, wk, UINT64_MAX);
            if (f.nth == 0)
                wk.fail("counts from 1");
            break;
        case fault_key::times: f.times = number(c, wk, UINT64_MAX); break;
        }
    });
    // Done after the members, so a fault without "op" is caught by the last branch too, and the
    // rules below can rely on f.op whatever the order of the keys.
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
    // Compares bus and device but not the function number, since an extender's slot takes in the
    // whole device.
    for (std::size_t x = 0; x < extenders.size(); ++x)
        if (f.bus == extenders[x].bus && f.dev == extenders[x].dev) {
            // The longest name, such as "ff:1f.7", has seven characters, so the buffer is large
            // enough.
            char name[16];
            std::snprintf(name, sizeof name, "%02x:%02x.%x", f.bus, f.dev, f.fn);
            return std::string("function ") + name + " is at the slot of extenders[" + std::to_string(x) +
                   "] and would hide its card";
        }
    return {};
}

enum class station_key { comment, clock_ms, clock_limit_ms, pci_bios, bios32, lspci, root, extenders, keys, faults };
constexpr key_name<station_key> station_keys[] = {
    {"comment", station_key::comment},
    {"clock_ms", station_key::clock_ms},
    {"clock_limit_ms", station_key::clock_limit_ms},
    {"pci_bios", station_key::pci_bios},
    {"bios32", station_key::bios32},
    {"lspci", station_key::lspci},
    {"root", station_key::root},
    {"extenders", station_key::extenders},
    {"keys", station_key::keys},
    {"faults", station_key::faults},
};
static_assert(names_every_key(station_keys, station_key::faults));

}  // namespace

// Appends to the lists of `s`, so it expects a fresh station. It throws at the first fault and may
// leave `s` half filled; parse_station then throws the object away. `base_dir` serves only to find
// a relative "lspci" file.
void read_station(station_impl& s, std::string_view document, const std::string& base_dir)
{
    // Must come first: the readers below count on well-formed text, for example on no key coming
    // twice and on a character after each backslash.
    if (const platform::result<> checked = jtext::check(document); !checked)
        throw load_error(checked.error);
    cursor c(document);
    const where top;
    // Only the path is noted while the members are read. The dump itself is loaded at the end,
    // when the station's own root functions and extenders are known.
    std::string lspci;
    bool has_lspci = false;
    members(c, top, station_keys, [&](station_key k, const where& wk) {
        switch (k) {
        // The value is passed over without a look at its kind, and its JSON text is kept as it
        // stands.
        case station_key::comment: s.comment = c.skip(); break;
        case station_key::clock_ms: s.clock = number_as<std::uint32_t>(c, wk); break;
        case station_key::clock_limit_ms: s.clock_limit = number_as<std::uint32_t>(c, wk); break;
        case station_key::pci_bios: read_bios(c, wk, s.bios); break;
        case station_key::bios32:
            if (!null(c))
                s.bios32 = read_bios32(c, wk);
            break;
        case station_key::lspci: {
            std::string scratch;
            lspci = text(c, wk, scratch);
            has_lspci = true;
            break;
        }
        case station_key::root:
            items(c, wk, [&](std::size_t, const where& wi) {
                s.root.push_back(read_function(c, wi, place::root, 1, nullptr));
            });
            break;
        case station_key::extenders:
            items(c, wk, [&](std::size_t, const where& wi) {
                extender e = read_extender(c, wi);
                // Each new extender is compared with those before it, so the message names the
                // later of the two.
                for (const extender& other : s.extenders)
                    if (other.bus == e.bus && other.dev == e.dev)
                        wi.fail("two extenders at one slot");
                s.extenders.push_back(std::move(e));
            });
            break;
        case station_key::keys:
            items(c, wk, [&](std::size_t, const where& wi) { s.keys.push_back(read_key(c, wi)); });
            break;
        case station_key::faults:
            items(c, wk, [&](std::size_t, const where& wi) { s.faults.push_back(read_fault(c, wi)); });
            break;
        }
    });
    // The rules between keys start here, after the last member, as the file may give
    // "clock_limit_ms" after "clock_ms" or "extenders" after "root".
    if (s.clock > s.limit())
        top.at("clock_ms").fail("past the clock limit of " + std::to_string(s.limit()) + " ms");
    for (std::size_t i = 0; i < s.root.size(); ++i)
        if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
            top.at("root").at(i).fail(what);
    if (has_lspci) {
        // A relative path is taken from base_dir and not from the directory the program runs in;
        // an absolute one is used as it is.
        fs::path dump = lspci;
        if (dump.is_relative())
            dump = fs::path(base_dir) / dump;
        // Counted before the import, which adds to s.root. With 2 functions of its own and 7
        // afterwards, entries 0 to 4 come from the dump, and these are the ones checked below; the
        // station's own passed the same check above.
        const std::size_t own = s.root.size();
        place_imported(read_lspci_dump(dump.string()), s.root);
        // The dump's functions that no bridge routes to are now first in root.
        for (std::size_t i = 0; i < s.root.size() - own; ++i)
            if (const std::string what = function_at_a_slot(s.root[i], s.extenders); !what.empty())
                throw load_error(text::shown(dump.string()) + ": " + what);
    }
    s.sort_keys();
}

// The border between exceptions and results: the readers throw, callers get either a whole station
// or one message that starts with its name. When loading fails, the partly filled station is
// destroyed on the way out.
platform::result<std::unique_ptr<station_impl>> parse_station(std::string_view text, const std::string& name,
                                                              const std::string& base_dir)
{
    try {
        // Made inside the try block, so that running out of memory here is reported like any other
        // failure.
        auto impl = std::make_unique<station_impl>();
        impl->name = name;
        read_station(*impl, text, base_dir);
        return impl;
    } catch (const load_error& e) {
        // The parameter `text` does not hide the namespace here: a name before :: is looked up
        // among namespaces and types only.
        return platform::failure{text::shown(name) + ": " + e.what()};
    } catch (const std::bad_alloc&) {
        return platform::failure{text::shown(name) + ": out of memory while loading the station"};
    } catch (const std::exception& e) {
        return platform::failure{text::shown(name) + ": cannot load the station: " + e.what()};
    }
}

}  // namespace sim
