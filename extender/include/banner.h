// Banner lines of the library and the utilities.
#ifndef TVK48R_BANNER_H
#define TVK48R_BANNER_H

// The maker line under every banner and help page, line end included.
// Defined here so that a program that links no library can print it.
inline constexpr char maker_line[] = "Copyright (c) Korvel Technology. All rights reserved.\n";

#endif
