// PC keyboard scan codes that follow the 0 of a key without a character
// code, as a PC's BIOS gives them: the console backend and the simulated
// station's keys share them.  No dependencies.
#ifndef TVK48R_SCAN_CODES_H
#define TVK48R_SCAN_CODES_H

namespace scan {

inline constexpr int f1 = 0x3B;  // F1 to F10 are 0x3B to 0x44
inline constexpr int f11 = 0x85;
inline constexpr int f12 = 0x86;
inline constexpr int home = 0x47;
inline constexpr int up = 0x48;
inline constexpr int page_up = 0x49;
inline constexpr int left = 0x4B;
inline constexpr int right = 0x4D;
inline constexpr int end = 0x4F;
inline constexpr int down = 0x50;
inline constexpr int page_down = 0x51;
inline constexpr int insert = 0x52;
inline constexpr int del = 0x53;

// The scan code of function key n (1 to 12).
constexpr int function_key(int n) { return n <= 10 ? f1 + (n - 1) : f11 + (n - 11); }

}  // namespace scan

#endif
