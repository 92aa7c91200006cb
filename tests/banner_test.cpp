// Banners: the exact bytes of each version line, and the maker line and empty
// line under every banner.
#include <algorithm>
#include <string>

#include <pci>

#include "banner.h"
#include "extender_fake.h"

namespace {

// Every banner ends in the same maker line and an empty line.
std::string banner(const std::string& version_line) { return version_line + maker_line + "\n"; }

TEST(banner, maker_line_is_one_line)
{
    const std::string line = maker_line;
    ASSERT_GT(line.size(), 1u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(banner, library_banner_carries_the_library_version)
{
    const std::string expected = libversion::minor == 21 ? "TVK48R Library for DOS, Version 1.21\n"
                                                         : "TVK48R Library for DOS, Version 1.20\n";
    EXPECT_EQ(fake::stdout_of([] { tvk48r_libversion(); }), banner(expected));
}

TEST(banner, utility_banner)
{
    EXPECT_EQ(fake::stdout_of([] { companypage(); }), banner("TVK48R Utility for DOS, Version 1.00.00\n"));
}

#if TVK48R_HAS_DIRECT_PORT
// The revision is right-aligned in two characters, padded with a blank.
TEST(banner, utility_banner_with_revision)
{
    const std::pair<int, const char*> cases[] = {
        {11, "TVK48R Utility for DOS, Version 1.11.00\n"},
        {5, "TVK48R Utility for DOS, Version 1. 5.00\n"},
        {0, "TVK48R Utility for DOS, Version 1. 0.00\n"},
        {123, "TVK48R Utility for DOS, Version 1.123.00\n"},
    };
    for (const auto& [rev, line] : cases) {
        SCOPED_TRACE(rev);
        EXPECT_EQ(fake::stdout_of([rev = rev] { companypagerev(rev); }), banner(line));
    }
}
#endif

}  // namespace
