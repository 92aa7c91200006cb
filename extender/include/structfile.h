// Structure file: one line that describes one extender, "MAdr%.1X.ext" by
// module address.  Every reader of the file goes through structfile_read so
// that all of them follow the same reading rules.
#ifndef TVK48R_STRUCTFILE_H
#define TVK48R_STRUCTFILE_H

#include <cstddef>

#include <pci>

// The seven fields of the line, in the order written after the leading 1.
struct structfile_fields {
    u8 lpt_addr;     // module address
    u8 bus;          // bus of the extender's slot
    u8 dev;          // device of the slot
    u8 is_multi;     // multi-function flag of the card under test
    u8 func_count;   // functions of the card under test
    u8 pwr_enable;   // power enable at discovery
    u8 card_status;  // card in the slot at discovery
};

enum class structfile_status {
    ok,          // the numbers needed were read
    not_opened,  // the file could not be opened or read: missing, a directory,
                 // a FIFO or device, a link the kernel's rule would not follow
    damaged,     // the line lacks one of the numbers needed
};

// How many of the seven fields a reader needs: all of them, the module
// address, bus and device (the first three) for a reader that uses only
// the bus and device, or those up to the function count (the first five).
inline constexpr int structfile_all_fields = 7;
inline constexpr int structfile_slot_fields = 3;
inline constexpr int structfile_count_fields = 5;

// Reads the line of `filename`: a decimal number, which is discarded, then
// the seven fields as hexadecimal numbers (with or without 0x, either case),
// of which the low 8 bits are kept.  Any white space separates them, line
// ends included; what follows the eighth number is not read, nor anything
// past the first 4 KiB.  The file is opened by fileio::open_regular.  The line must
// hold at least the first `fields_needed` fields; those it lacks beyond them
// read 0.  `out` is set only when the result is `ok`.
structfile_status structfile_read(const char* filename, structfile_fields& out,
                                  int fields_needed = structfile_all_fields);

// Forms the structure file name of `module_address` into `buf`: "MAdr", the
// address in upper-case hexadecimal without leading zeros, ".ext".  Returns
// what snprintf returns.
int structfile_name(char* buf, std::size_t size, u8 module_address);

#endif
