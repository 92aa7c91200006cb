// Values from settings and files as messages show them (shown_text.h).
#include <gtest/gtest.h>

#include <string>

#include "shown_text.h"

namespace {

using namespace std::string_literals;

// Every row goes through text::shown, and the whole result is compared. A control byte or a byte
// of malformed UTF-8 comes out as \x and two hex digits, a backslash is doubled, and a value above
// 200 bytes is cut and its full length added.
TEST(shown_text, escapes_controls_keeps_characters_and_cuts_long_values)
{
    struct shown_case {
        const char* what;
        std::string value;
        std::string shown;
    };
    const std::string a199(199, 'a'), a200(200, 'a');
    std::string escapes;
    // Four characters for one ESC byte, so the expected text is 800 characters long although the
    // cut came after 200 bytes of the value.
    for (int i = 0; i < 200; ++i)
        escapes += "\\x1b";
    // Literals such as "x\x9b" "2J" are split because a hex escape would otherwise take the 2 as a
    // further digit. The NUL row needs the s suffix, since a plain literal would end at the NUL.
    // In the row with a199, the two-byte character starts at byte 200, so 201 bytes are kept
    // rather than half a character.
    const shown_case cases[] = {
        {"plain path", "/var/lib/tvk48r/station.json", "/var/lib/tvk48r/station.json"},
        {"empty", "", ""},
        {"terminal sequence", "st\x1b[2J.json", "st\\x1b[2J.json"},
        {"C0 controls and DEL", "\t\n\r\x7f", "\\x09\\x0a\\x0d\\x7f"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"backslash", "a\\x1b", "a\\\\x1b"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"C1 control (U+009B, a CSI)", "x\xc2\x9b" "2J", "x\\xc2\\x9b2J"},
        {"raw C1 byte", "x\x9b" "2J", "x\\x9b2J"},
        {"not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"cut short at the end", "a\xc3", "a\\xc3"},
        {"lead byte without its continuation", "\xc3z", "\\xc3z"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"200 bytes whole", a200, a200},
        {"201 bytes cut", a200 + "b", a200 + "... (201 bytes in all)"},
        {"100 KB cut", std::string(100 * 1024, 'x'), std::string(200, 'x') + "... (102400 bytes in all)"},
        {"cut at a character's end", a199 + "\xc3\xa9" "b", a199 + "\xc3\xa9... (202 bytes in all)"},
        {"cut counts the value's bytes", std::string(300, '\x1b'), escapes + "... (300 bytes in all)"},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::shown(c.value), c.shown);
    }
}

}  // namespace
