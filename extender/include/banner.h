// Banner lines of the library and the utilities.
#ifndef TVK48R_BANNER_H
#define TVK48R_BANNER_H

// The maker line under every banner and help page, line end included.
extern const char* const maker_line;

#endif
