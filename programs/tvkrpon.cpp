// tvkrpon: switch the slot power of one extender on and report shorted rails.
#include <cstdio>

#include <pci>

#include "frame.h"
#include "platform.h"
#include "tunnel_regs.h"

namespace {

const char* const help[] = {
    "Usage: tvkrpon [Module_address]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  for example : tvkrpon 1\n",
    "    Turn on the power of TVK48S which with Address setting 0x01\n",
    nullptr,
};

// Rail-short flags as tested in the power-failure branch: each mask holds
// the rail's own bit and the power-failure bit.
struct rail {
    u8 mask;
    const char* message;
};
const rail rails[] = {
    {tunnel::short_3v3 | tunnel::power_failure, "Power Fail : +3.3V Short"},
    {tunnel::short_5v | tunnel::power_failure, "Power Fail : +5V Short"},
    {tunnel::short_12v | tunnel::power_failure, "Power Fail : +12V Short"},
    {tunnel::short_minus_12v | tunnel::power_failure, "Power Fail : -12V Short"},
};

frame::outcome power_on(korvel_unit* curr, u8 devaddr)
{
    tvk48r_sledoff(curr);
    const int status = tvk48r_spwr(curr, 1);
    if (status != 0) {
        if (status == 10)
            std::printf("Power On Fail: No Card Exist on Slot.\n");
        return {5, frame::release::keep};
    }
    platform::wait_ms(500);
    const u8 returnval = tvk48r_checkpwr(curr);
    switch (returnval & tunnel::power_status_mask) {
    case tunnel::power_failure:
        for (const rail& r : rails)
            if ((returnval & r.mask) == r.mask)
                std::printf("%s", r.message);
        return {5, frame::release::keep};
    case tunnel::power_good:
        std::printf("Addr[%d] Power Turn on!\n", devaddr);
        return {0, frame::release::rewrite};
    default:
        std::printf("Power Fail : Status[0x%.2X]", returnval);
        return {5, frame::release::keep};
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv,
                      {help, "TVK48R Initialization Error : tvk48r: out of memory.\n", power_on, "TVK48R Exit Error!\n"});
}
