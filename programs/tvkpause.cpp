// tvkpause: prompt the operator and wait up to Delay seconds for a key; end
// with status 1 when the key read is the one awaited, 0 otherwise.  Makes no
// PCI access.
#include <cstdio>

#include "cmdline.h"
#include "platform.h"

namespace {

const char* const help[] = {
    "Usage: tvkpause [Mode] [Delay]\n",
    "  [Mode]: 0: Exit If user press 'Q'\n",
    "          1: Exit If user press 'Y'\n",
    "  [Delay]: Delay Time in Second\n",
    "  for example : tvkpause 0 2\n",
    "    Wait User Press 'Q' if they want to exit\n",
    "    If User Didn't press 'Q', exit the program after 2 second\n",
    nullptr,
};

void helppage() { cmdline::help_page(help); }

}  // namespace

int main(int argc, char** argv)
{
    platform::start_console();

    // Without a Mode there is nothing to wait for: show how to call it.
    if (argc < 2) {
        helppage();
        return 0;
    }

    int control = cmdline::decimal_argument(argv[1]);
    if (control == 0)
        std::printf("Press 'Q' to Quit!...............\n");
    if (control == 1)
        std::printf("Press 'Y' to Continue!...............\n");
    if (control > 2) {
        control = 1;
        helppage();
    }

    int count = 1;
    if (argc > 2)
        count = cmdline::decimal_argument(argv[2]);
    if (count < 0)
        count = 1;

    // One-second steps; the key test comes before the step count, so a key
    // found in the last step still ends the wait as a key.
    bool key_waiting = false;
    int ccnt = 0;
    for (;;) {
        ++ccnt;
        platform::wait_ms(1000);
        if (platform::key_hit()) {
            key_waiting = true;
            break;
        }
        if (ccnt >= count)
            break;
    }

    int exitlevel = 0;
    if (key_waiting) {
        // Exactly one keystroke: a function key's second code stays.
        const char ch = static_cast<char>(platform::key_read());
        if ((control == 0 && (ch == 'q' || ch == 'Q')) || (control == 1 && (ch == 'y' || ch == 'Y')))
            exitlevel = 1;
    }
    return exitlevel;
}
