// tvkrloff: turn both LEDs of one extender off.
#include <pci>

#include "frame.h"

namespace {

const char* const help[] = {
    "Usage: tvkrloff [Module_address]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  for example : tvkrloff 1\n",
    "    Turn off both GO and NOGO LED on TVK48R which with Address setting 0x01\n",
    nullptr,
};

frame::outcome act(korvel_unit* curr, u8)
{
    tvk48r_sledoff(curr);
    return {0, frame::release::rewrite};
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv, {help, "TVK48R Initialization Error : tvk48r: out of memory.\n", act, nullptr});
}
