// The attaching-program frame: banner, argument test, name buffer,
// attachment from the structure file, the program's action and the release.
// Shared by tvkrpon, tvkrpoff, tvkrlgo, tvkrlng, tvkrloff, tvkrexit and
// tvkrutil; tvkrchc and the beeper programs use its pieces.
#ifndef TVK48R_FRAME_H
#define TVK48R_FRAME_H

#include <pci>

#include "cmdline.h"

namespace frame {

// Size of the heap buffer that holds a structure file's name.
inline constexpr int name_buffer_size = 64;

// Status when no name buffer can be had: the low 8 bits of -3.
inline constexpr int no_memory_status = -3 & 0xFF;

using cmdline::decimal_argument;

// The utility banner of the library version the program links.
void banner();

using cmdline::help_page;

// How the frame releases the extender after the action.
enum class release { rewrite, keep };

struct outcome {
    int status;
    release how;
};

struct program {
    const char* const* help;     // help page lines; null: no help page
    const char* no_memory;       // message when the name buffer cannot be had
    outcome (*action)(korvel_unit* curr, u8 devaddr);
    const char* release_failed;  // printed when the release fails; null: not checked
};

// Runs the frame over `p`; the result is the program's exit status.
int run(int argc, char** argv, const program& p);

}  // namespace frame

#endif
