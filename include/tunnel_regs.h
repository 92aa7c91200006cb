// The extender's register tunnel: its configuration offset, the words sent
// through it, the register numbers and the register map.  No dependencies:
// the extender library, the programs that drive the registers themselves
// and the simulated station share it.
#ifndef TVK48R_TUNNEL_REGS_H
#define TVK48R_TUNNEL_REGS_H

#include <cstdint>

namespace tunnel {

// The extender answers 32-bit configuration accesses at this offset of
// function 0 of its slot.
inline constexpr std::uint8_t offset = 0x38;

// Words written to the tunnel: the kind in bits 11:8, a register number or
// a data byte in bits 7:0.
inline constexpr std::uint32_t word_kind_mask = 0xF00;
inline constexpr std::uint32_t idle_word = 0x500;    // closes a run, selects nothing
inline constexpr std::uint32_t select_word = 0xA00;  // + register number
inline constexpr std::uint32_t data_word = 0x300;    // + byte for the selected register

// A tunnel read answers the selected register in its low 12 bits.
inline constexpr std::uint32_t answer_mask = 0xFFF;
inline constexpr std::uint32_t absent = 0xFFF;  // nothing answered

// Register numbers.
inline constexpr int control_reg = 0;
inline constexpr int status_reg = 1;
inline constexpr int module_reg = 2;

// Control register: two-bit fields, each a value bit with an apply bit
// above it; a write changes the fields whose apply bits are set, and a read
// gives the value bits.
inline constexpr std::uint32_t go_led_bit = 0x01;
inline constexpr std::uint32_t nogo_led_bit = 0x04;
inline constexpr std::uint32_t power_enable_bit = 0x10;
inline constexpr std::uint32_t slot_power_bit = 0x40;
inline constexpr std::uint32_t control_value_bits = go_led_bit | nogo_led_bit | power_enable_bit | slot_power_bit;
constexpr std::uint32_t apply(std::uint32_t value_bit) { return value_bit << 1; }

// Control register writes.
inline constexpr std::uint32_t go_led_on = apply(go_led_bit) | go_led_bit;
inline constexpr std::uint32_t go_led_off = apply(go_led_bit);
inline constexpr std::uint32_t nogo_led_on = apply(nogo_led_bit) | nogo_led_bit;
inline constexpr std::uint32_t nogo_led_off = apply(nogo_led_bit);
inline constexpr std::uint32_t leds_off = apply(go_led_bit) | apply(nogo_led_bit);
inline constexpr std::uint32_t power_enable_on = apply(power_enable_bit) | power_enable_bit;
inline constexpr std::uint32_t power_enable_off = apply(power_enable_bit);
inline constexpr std::uint32_t slot_power_on = apply(slot_power_bit) | slot_power_bit;
inline constexpr std::uint32_t slot_power_off = apply(slot_power_bit);
inline constexpr std::uint32_t power_enable_and_slot_on = power_enable_on | slot_power_on;

// Status register: the empty-slot bit, the power status, and on a power
// failure the bit of each shorted rail.
inline constexpr std::uint32_t empty_slot_bit = 0x01;
inline constexpr std::uint32_t power_status_mask = 0x0C;
inline constexpr std::uint32_t power_good = 0x04;
inline constexpr std::uint32_t power_failure = 0x08;
inline constexpr std::uint32_t short_3v3 = 0x10;
inline constexpr std::uint32_t short_5v = 0x20;
inline constexpr std::uint32_t short_12v = 0x40;
inline constexpr std::uint32_t short_minus_12v = 0x80;

// Module register: the module address in bits 7:6 (read only); below it the
// last byte written: the beeper field (apply bit 5, sound bit 4) and the
// frequency select in bits 3:0.
inline constexpr int module_address_shift = 6;
inline constexpr std::uint32_t module_written_mask = 0x3F;
inline constexpr std::uint32_t beeper_sound_bit = 0x10;
inline constexpr std::uint32_t beeper_apply_bit = 0x20;
inline constexpr std::uint32_t beeper_on = beeper_apply_bit | beeper_sound_bit;
inline constexpr std::uint32_t beeper_off = beeper_apply_bit;
inline constexpr std::uint32_t freq_select_mask = 0x0F;

// The bus sweep (tvkrchk) sends no tunnel word at all to a device whose
// dword at the tunnel offset holds 0x60 in bits 23:16: that device is known
// not to be an extender, and it has a register of its own at offset 0x38
// that tunnel words would overwrite.  Every other device is told apart by
// the extender probe.
inline constexpr std::uint32_t sweep_skip_mask = 0xFF0000;
inline constexpr std::uint32_t sweep_skip_value = 0x600000;

}  // namespace tunnel

#endif
