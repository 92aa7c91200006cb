// The beeper programs tvkrbp and tvkrbp2: they read the structure file
// themselves and write the module register by bus and device.
#ifndef TVK48R_BEEPER_H
#define TVK48R_BEEPER_H

namespace beeper {

struct program {
    int beeps;                    // sound-silence pairs
    const char* const* help;      // help page lines
    const char* missing_file;     // printed when the structure file does not open; null: nothing
};

int run(int argc, char** argv, const program& p);

}  // namespace beeper

#endif
