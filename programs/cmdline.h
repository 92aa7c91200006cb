// Command-line pieces of every program: decimal arguments and help pages.
// Header-only, so that a program that links no library can use them.
#ifndef TVK48R_CMDLINE_H
#define TVK48R_CMDLINE_H

#include <cstdio>
#include <cstdlib>

#include "banner.h"

namespace cmdline {

// A decimal command-line number: leading blanks and a sign allowed, text
// without a number gives 0, the number ends at its first other character.
inline int decimal_argument(const char* text)
{
    // strtol reads as atoi does; the value is cut to int as a 32-bit atoi would.
    return static_cast<int>(static_cast<unsigned long>(std::strtol(text, nullptr, 10)));
}

// A help page: its lines (ended by a null), then the maker line.
inline void help_page(const char* const* lines)
{
    for (; *lines; ++lines)
        std::fputs(*lines, stdout);
    std::fputs(maker_line, stdout);
}

}  // namespace cmdline

#endif
