// tvkrlng: turn the NOGO LED of one extender on.
#include <pci>

#include "frame.h"

namespace {

const char* const help[] = {
    "Usage: tvkrlng [Module_address]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  for example : tvkrlng 1\n",
    "    Turn on NOGO LED on TVK48R which with Address setting 0x01\n",
    nullptr,
};

frame::outcome act(korvel_unit* curr, u8)
{
    tvk48r_sngled(curr, 1);
    return {0, frame::release::rewrite};
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv, {help, "TVK48R Initialization Error : tvk48r: out of memory.\n", act, nullptr});
}
