// tvkrchk: sweep buses 0 to 4 for extenders; turn each one's GO LED off and,
// where its slot is empty, switch power enable on and the slot power off.
#include <cstdio>

#include <pci>

#include "platform.h"
#include "tunnel_regs.h"

int main()
{
    platform::start();

    for (u8 bus = 0; bus <= 4; ++bus) {
        for (u8 dev = 0; dev <= 31; ++dev) {
            // A failed read counts as nothing answering there: the device is
            // not passed over, and the probe's own first read decides.
            u32 rval = 0xFFFFFFFF;
            pcibios_read_config_dword(bus, dev * 8, tunnel::offset, &rval);
            if ((rval & tunnel::sweep_skip_mask) == tunnel::sweep_skip_value)
                continue;

            if (tvk48r_readreg_ex(bus, dev, tunnel::control_reg, &rval) != 0)
                continue;
            tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::go_led_on);
            tvk48r_readreg_ex(bus, dev, tunnel::control_reg, &rval);
            if (rval & tunnel::go_led_bit) {
                std::printf("Card Found at B[0x%.2X] D[0x%.2X]\n", bus, dev);
                tvk48r_readreg_ex(bus, dev, tunnel::status_reg, &rval);
                if (rval & tunnel::empty_slot_bit) {
                    std::printf("No Card on Power Are Off!\n");
                    tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::power_enable_and_slot_on);
                    tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::slot_power_off);
                }
            }
            tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::go_led_off);
        }
    }
    return 0;
}
