// Text from settings and files (paths, parameters, values) as messages show
// it: nothing in it can drive the terminal, and a long value is cut.
#ifndef TVK48R_SHOWN_TEXT_H
#define TVK48R_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The most bytes of a value that a message shows.
inline constexpr std::size_t shown_most = 200;

// `value` for a message: UTF-8 characters and printable ASCII as they are;
// control characters (C0, DEL, and C1 as U+0080 to U+009F) and bytes that
// are not UTF-8 as \xNN; a backslash as \\, so that the escapes are not
// ambiguous.  After `shown_most` bytes the value is cut, at a character's
// end, with "... (N bytes in all)".
inline std::string shown(std::string_view value)
{
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    const auto escape = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    };
    // Length of the valid UTF-8 character at `i` of two or more bytes, or 0.
    const auto character = [&](std::size_t i) -> std::size_t {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(value[k]); };
        const unsigned char lead = at(i);
        std::size_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        if (length == 0 || i + length > value.size())
            return 0;
        const unsigned char second = at(i + 1);
        const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high)
            return 0;
        for (std::size_t k = 2; k < length; ++k)
            if ((at(i + k) & 0xC0) != 0x80)
                return 0;
        return length;
    };
    std::size_t i = 0;
    while (i < value.size() && i < shown_most) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b == '\\') {
            out += "\\\\";
            ++i;
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
        } else if (const std::size_t n = b >= 0x80 ? character(i) : 0; n == 0) {
            escape(b);
            ++i;
        } else if (b == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {  // C1: U+0080 to U+009F
            escape(b);
            escape(static_cast<unsigned char>(value[i + 1]));
            i += 2;
        } else {
            out.append(value.substr(i, n));
            i += n;
        }
    }
    if (i < value.size())
        out += "... (" + std::to_string(value.size()) + " bytes in all)";
    return out;
}

}  // namespace text

#endif
