// tvkrexit: reset one extender: both LEDs off, power enable off.
#include <pci>

#include "frame.h"

namespace {

const char* const help[] = {
    "Usage: tvkrexit [Module_address]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  for example : tvkrexit 1\n",
    "    Reset TVK48R which with Address setting 0x01\n",
    nullptr,
};

frame::outcome act(korvel_unit* curr, u8)
{
    tvk48r_sledoff(curr);
    tvk48r_spwrmode(curr, 0);
    return {0, frame::release::keep};
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv, {help, "TVK48R Initialization Error : tvk48r: out of memory.\n", act, nullptr});
}
