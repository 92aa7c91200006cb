// Operations on one extender: LEDs, power enable, slot power, beeper, card
// presence, power status, module address and the register dump.  Without a
// record every routine but tvk48r_test returns 0 and makes no access.
#include <cstdio>

#include <pci>

#include "platform.h"
#include "tunnel_regs.h"

namespace {

// Result of tvk48r_spwr when power-on is refused for an empty slot.
constexpr int slot_empty = 10;

// Only the low 8 bits of a state count: 0 is off, anything else on.
bool is_on(int state) { return (state & 0xFF) != 0; }

// Value a register read stored: the 12-bit answer, 0xFFF when nothing
// answered, 0 after a failed read.
u32 read_value(korvel_unit* curr, int reg)
{
    u32 value = 0;
    tvk48r_readreg(curr, reg, &value);
    return value;
}

int write_control(korvel_unit* curr, u32 value) { return tvk48r_writereg(curr, tunnel::control_reg, value); }

void wait(int time)
{
    if (time > 0)
        platform::wait_ms(static_cast<std::uint32_t>(time));
}

// Sounds the beeper, waits, silences it; returns the silencing write's result.
int beep(korvel_unit* curr, u32 freq_select, int time)
{
    tvk48r_writereg(curr, tunnel::module_reg, freq_select + tunnel::beeper_on);
    wait(time);
    return tvk48r_writereg(curr, tunnel::module_reg, freq_select + tunnel::beeper_off);
}

}  // namespace

int tvk48r_sgoled(struct korvel_unit* curr, int state)
{
    if (!curr)
        return 0;
    return write_control(curr, is_on(state) ? tunnel::go_led_on : tunnel::go_led_off);
}

int tvk48r_sngled(struct korvel_unit* curr, int state)
{
    if (!curr)
        return 0;
    return write_control(curr, is_on(state) ? tunnel::nogo_led_on : tunnel::nogo_led_off);
}

int tvk48r_sledoff(struct korvel_unit* curr)
{
    if (!curr)
        return 0;
    return write_control(curr, tunnel::leds_off);
}

// Power enable on switches the slot power on with it only when the power
// status reads good.
int tvk48r_spwrmode(struct korvel_unit* curr, int state)
{
    if (!curr)
        return 0;
    const u32 status = read_value(curr, tunnel::status_reg);
    u32 value = tunnel::power_enable_off;
    if (is_on(state))
        value = (status & tunnel::power_status_mask) == tunnel::power_good ? tunnel::power_enable_and_slot_on
                                                                           : tunnel::power_enable_on;
    return write_control(curr, value);
}

// In version 1.21 the slot-power command goes through the direct-port path,
// which reports no status.
int tvk48r_spwr(struct korvel_unit* curr, int state)
{
    if (!curr)
        return 0;
    u32 value = tunnel::slot_power_off;
    if (is_on(state)) {
        if (tvk48r_checkcard(curr) == 1)
            return slot_empty;
        value = tunnel::slot_power_on;
    }
#if TVK48R_HAS_DIRECT_PORT
    tvk48r_writereg_io(curr, tunnel::control_reg, value);
    return 0;
#else
    return write_control(curr, value);
#endif
}

int tvk48r_sbp(struct korvel_unit* curr, int freq, int time)
{
    if (!curr)
        return 0;
    return beep(curr, static_cast<u32>(freq) & tunnel::freq_select_mask, time);
}

int tvk48r_sbp2(struct korvel_unit* curr, int freq, int time)
{
    if (!curr)
        return 0;
    const u32 freq_select = static_cast<u32>(freq) & tunnel::freq_select_mask;
    beep(curr, freq_select, time);
    wait(time);
    return beep(curr, freq_select, time);
}

int tvk48r_checkcard(struct korvel_unit* curr)
{
    if (!curr)
        return 0;
    return static_cast<int>(read_value(curr, tunnel::status_reg) & tunnel::empty_slot_bit);
}

u8 tvk48r_checkpwr(struct korvel_unit* curr)
{
    if (!curr)
        return 0;
    return static_cast<u8>(read_value(curr, tunnel::status_reg) & ~tunnel::empty_slot_bit);
}

int tvk48r_checkmaddr(struct korvel_unit* curr)
{
    if (!curr)
        return 0;
    const u32 address = (read_value(curr, tunnel::module_reg) >> tunnel::module_address_shift) & 3;
    return address != curr->lpt_addr ? 1 : 0;
}

// Prints the 12-bit value each register read stored, bits 11:8 included.
int tvk48r_test(struct korvel_unit* curr)
{
    static const char* const lines[] = {
        "A[0x00] D[0x%.8lX]\n",
        "A[0x01] D[0x%.8lX]\n",
        "A[0x02] D[0x%.8lX]\n",
    };
    const int regs[] = {tunnel::control_reg, tunnel::status_reg, tunnel::module_reg};
    for (int i = 0; i < 3; ++i)
        std::printf(lines[i], static_cast<unsigned long>(read_value(curr, regs[i])));
    return 0;
}
