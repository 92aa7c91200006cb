// JSON text for the station file: a strict checker (RFC 8259, plus the
// limits a station file keeps to), a cursor that reads a checked text in
// place, and a writer that lays values out as two-space indented JSON.
#ifndef TVK48R_SIM_JSON_TEXT_H
#define TVK48R_SIM_JSON_TEXT_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sim::jtext {

// Deeper than any station file needs (functions behind 255 bridges, in an
// extender's card, sit about 520 levels deep), and shallow enough for the
// recursive readers and writers.
inline constexpr int max_depth = 1000;

// The value of a hex digit, or -1.
inline constexpr std::array<std::int8_t, 256> hex_digits = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& d : t)
        d = -1;
    for (int i = 0; i < 10; ++i)
        t[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(10 + i);
        t[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
    }
    return t;
}();
inline int hex_digit(char c) { return hex_digits[static_cast<unsigned char>(c)]; }

// Checks that `text` is exactly one JSON value: strict syntax, valid UTF-8,
// nesting at most `max_depth`, no key twice in an object, no number that
// overflows a double.  A failure says a syntax error as "not a JSON
// document: line L, column C: <what>", the rest as "<JSON path>: <what>"
// (the path "top level" for the outermost value).
platform::result<> check(std::string_view text);

// Decodes the contents of a string that `check` accepted.
void decode(std::string_view body, std::string& out);

// Text for a message (text::shown): control characters escaped, long text cut.
std::string shown(std::string_view s);

// Reads a text that `check` accepted, value by value, in place.
class cursor {
public:
    enum class kind { null, boolean, number, string, array, object };

    explicit cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    kind next();  // the kind of the value at the cursor

    struct number_token {
        bool negative = false;
        bool integer = false;   // no fraction, no exponent
        bool overflow = false;  // an integer above 64 bits
        std::uint64_t value = 0;
        std::string_view text;
    };
    number_token number();
    bool boolean();
    void null();
    // The string's contents, decoded; a view of the text itself unless it
    // holds escapes, then of `scratch`.
    std::string_view string(std::string& scratch);
    // The string's contents as they stand in the text, escapes and all;
    // `escaped` tells whether there are any.
    std::string_view raw_string(bool& escaped);
    // Passes over one value; returns its text.
    std::string_view skip();

    void enter_object();
    // The next member's key (cursor then at its value); false at the end
    // of the object, which is then passed.
    bool member(std::string_view& key, std::string& scratch);
    void enter_array();
    // Whether another item follows (cursor then at it); false at the end of
    // the array, which is then passed.
    bool item();

private:
    void blank();
    // Passes a ',' before the next value; false, and the bracket passed, at
    // the `close` that ends the array or object.
    bool more(char close);
    const char* p_;
    const char* end_;
};

// Writes values as two-space indented JSON, straight into a string.
class writer {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);  // a key that needs no escapes
    void item();                   // before each array item

    void number(std::uint64_t v);
    void boolean(bool v);
    void null();
    void string(std::string_view s);
    // "0x" and at least `digits` upper-case hex digits, as a string.
    void hex(std::uint32_t v, int digits);
    // 256 bytes as "00: xx xx ...\n10: ..." lines, as a string.
    void config(const std::array<std::uint8_t, 256>& bytes);
    // A value's checked text, as it stands.
    void raw(std::string_view text);

    std::string& text() { return out_; }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void indent();
    void open(char bracket);
    void close(char bracket);
    std::string out_;
    std::vector<bool> has_items_;
};

}  // namespace sim::jtext

#endif
