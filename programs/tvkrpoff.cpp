// tvkrpoff: switch the slot power of one extender off.
#include <cstdio>

#include <pci>

#include "frame.h"

namespace {

const char* const help[] = {
    "Usage: tvkrpoff [Module_address]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  for example : tvkrpoff 1\n",
    "    Turn off the power of TVK48R which with Address setting 0x01\n",
    nullptr,
};

frame::outcome power_off(korvel_unit* curr, u8 devaddr)
{
    tvk48r_spwr(curr, 0);
    std::printf("Addr[%d] Power Turn off!\n", devaddr);
    return {0, frame::release::rewrite};
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv, {help, "TVK48R Initialization Error : korvel: out of memory.\n", power_off, nullptr});
}
