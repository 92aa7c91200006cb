// Banners: a version line, the maker line and an empty line.
#include "banner.h"

#include <cstdio>

#include <pci>

namespace {

void maker_and_blank_line()
{
    std::fputs(maker_line, stdout);
    // maker_line already ends its own line, so this newline yields the empty one.
    std::fputs("\n", stdout);
}

}  // namespace

void tvk48r_libversion()
{
    // The precision zero-pads the minor number to two digits: 5 would print as 05.
    std::printf("TVK48R Library for DOS, Version %d.%.2d\n", libversion::major, libversion::minor);
    maker_and_blank_line();
}

void companypage()
{
    std::fputs("TVK48R Utility for DOS, Version 1.00.00\n", stdout);
    maker_and_blank_line();
}

#if TVK48R_HAS_DIRECT_PORT
void companypagerev(int rev)
{
    // With rev 21 the line ends in 1.21.00.
    std::printf("TVK48R Utility for DOS, Version 1.%2d.00\n", rev);
    maker_and_blank_line();
}
#endif
