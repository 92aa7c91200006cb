// What the programs print before they look at a station: the utility banners
// and each program's page when it is called without an argument.
#ifndef TVK48R_TESTS_PROGRAM_PAGES_H
#define TVK48R_TESTS_PROGRAM_PAGES_H

#include <string>
#include <vector>

#include "banner.h"

namespace pages {

// Prints version 1.11.00, while `banner_120` prints 1.00.00, so pick a banner by its text and not
// by the digits in its name. Both must stay above `no_argument_runs`, which copies them while it
// is being initialized; strings defined later would not be constructed yet.
inline const std::string banner_121 = std::string("TVK48R Utility for DOS, Version 1.11.00\n") + maker_line + "\n";
inline const std::string banner_120 = std::string("TVK48R Utility for DOS, Version 1.00.00\n") + maker_line + "\n";

// The two spaces after "Error!" are part of the expected output. Programs that ask for something
// else, such as tvkrccfg with its LPT address, spell out their own message in the table.
inline const std::string missing_address = "Error!  Please specify Module Address!\n";

// A help page's own lines and its maker line.
inline std::string help(const char* lines) { return std::string(lines) + maker_line; }

// One row per program. Most pages are a banner, the error and a help text, in that order, but not
// all: tvkrutil stops after the error, tvkrchc has no banner, and tvkrccfg gives an example line
// instead of a usage text. A page made with `help` ends in the maker line without a newline, while
// a banner adds one after it.
struct no_argument_run {
    // The name as passed to `no_argument_out`, with no path or extension.
    const char* program;
    std::string out;  // all of standard output; the status is 1
};

// Every program that tests for its argument, called without one.
inline const std::vector<no_argument_run> no_argument_runs = {
    {"tvkrpon", banner_121 + missing_address +
                    help("Usage: tvkrpon [Module_address]\n"
                         "  [Module_address]: The Address Setting of the TVK48R\n"
                         "  for example : tvkrpon 1\n"
                         "    Turn on the power of TVK48S which with Address setting 0x01\n")},
    {"tvkrpoff", banner_121 + missing_address +
                     help("Usage: tvkrpoff [Module_address]\n"
                          "  [Module_address]: The Address Setting of the TVK48R\n"
                          "  for example : tvkrpoff 1\n"
                          "    Turn off the power of TVK48R which with Address setting 0x01\n")},
    {"tvkrlgo", banner_120 + missing_address +
                    help("Usage: tvkrlgo [Module_address]\n"
                         "  [Module_address]: The Address Setting of the TVK48R\n"
                         "  for example : tvkrlgo 1\n"
                         "    Turn on GO LED on TVK48R which with Address setting 0x01\n")},
    {"tvkrlng", banner_120 + missing_address +
                    help("Usage: tvkrlng [Module_address]\n"
                         "  [Module_address]: The Address Setting of the TVK48R\n"
                         "  for example : tvkrlng 1\n"
                         "    Turn on NOGO LED on TVK48R which with Address setting 0x01\n")},
    {"tvkrloff", banner_120 + missing_address +
                     help("Usage: tvkrloff [Module_address]\n"
                          "  [Module_address]: The Address Setting of the TVK48R\n"
                          "  for example : tvkrloff 1\n"
                          "    Turn off both GO and NOGO LED on TVK48R which with Address setting 0x01\n")},
    {"tvkrexit", banner_120 + missing_address +
                     help("Usage: tvkrexit [Module_address]\n"
                          "  [Module_address]: The Address Setting of the TVK48R\n"
                          "  for example : tvkrexit 1\n"
                          "    Reset TVK48R which with Address setting 0x01\n")},
    {"tvkrutil", banner_120 + missing_address},
    {"tvkrchc", "Error!  Please specify Address!\nExample : plugwt 0\n"},
    {"tvkrbp", banner_120 + missing_address +
                   help("Usage: tvkrbp [Module_address] [Freq_Sel] [Time]\n"
                        "  [Module_address]: The Address Setting of the TVK48R\n"
                        "  [Freq_Sel]: Beeper Frequency Selection 0~4\n"
                        "  [Time]: Beeper Time Duration\n"
                        "  for example : tvkrbp 1 0 100\n"
                        "    Turn on Beeper on TVK48R which with Address setting 0x01\n")},
    {"tvkrbp2", banner_120 + missing_address +
                    help("Usage: tvkrbp2 [Module_address] [Freq_Sel] [Time]\n"
                         "  [Module_address]: The Address Setting of the TVK48R\n"
                         "  [Freq_Sel]: Beeper Frequency Selection 0~4\n"
                         "  [Time]: Beeper Time Duration\n"
                         "  for example : tvkrbp2 1 0 100\n"
                         "    Turn on Beeper TWICE on TVK48R which with Address setting 0x01\n")},
    {"tvkrccfg", banner_121 + "Error!  Please specify LPT Address!\nExample : tvkrccfg 0\n"},
};

// The page of `program`, called without an argument.
inline const std::string& no_argument_out(const std::string& program)
{
    // Compares text, not pointers, since `program` is a std::string. The first match wins, so a
    // second row for the same name would never be used. The reference returned points into the
    // constant table and stays valid after the call.
    for (const no_argument_run& r : no_argument_runs)
        if (program == r.program)
            return r.out;
    // Static so that the reference outlives the call. No page in the table is empty, so an empty
    // result means the name has no row; a misspelt name gives this too, not an error.
    static const std::string none;
    return none;
}

}  // namespace pages

#endif
