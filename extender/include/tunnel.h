// Extender register numbers and the register map, shared by the library's
// operations and the programs that drive the registers themselves.
#ifndef TVK48R_TUNNEL_H
#define TVK48R_TUNNEL_H

#include <pci>

namespace tunnel {

// The extender answers 32-bit configuration accesses at this offset of
// function 0 of its slot.
inline constexpr u8 offset = 0x38;

inline constexpr u32 answer_mask = 0xFFF;
inline constexpr u32 absent = 0xFFF;  // nothing answered

// Register numbers.
inline constexpr int control_reg = 0;
inline constexpr int status_reg = 1;
inline constexpr int module_reg = 2;

// Control register writes (two-bit fields: apply bit above value bit).
inline constexpr u32 go_led_on = 0x03;
inline constexpr u32 go_led_off = 0x02;
inline constexpr u32 nogo_led_on = 0x0C;
inline constexpr u32 nogo_led_off = 0x08;
inline constexpr u32 leds_off = 0x0A;
inline constexpr u32 power_enable_on = 0x30;
inline constexpr u32 power_enable_off = 0x20;
inline constexpr u32 power_enable_and_slot_on = 0xF0;
inline constexpr u32 slot_power_on = 0xC0;
inline constexpr u32 slot_power_off = 0x80;

// Control register read-back.
inline constexpr u32 go_led_bit = 0x01;
inline constexpr u32 power_enable_bit = 0x10;

// Status register.
inline constexpr u32 empty_slot_bit = 0x01;
inline constexpr u32 power_status_mask = 0x0C;
inline constexpr u32 power_good = 0x04;
inline constexpr u32 power_failure = 0x08;

// Module register: address in bits 7:6; beeper field and frequency select.
inline constexpr int module_address_shift = 6;
inline constexpr u32 beeper_on = 0x30;
inline constexpr u32 beeper_off = 0x20;

// The bus sweep (tvkrchk) sends no tunnel word at all to a device whose
// dword at the tunnel offset holds 0x60 in bits 23:16: that device is known
// not to be an extender, and it has a register of its own at offset 0x38
// that tunnel words would overwrite.  Every other device is told apart by
// the extender probe.
inline constexpr u32 sweep_skip_mask = 0xFF0000;
inline constexpr u32 sweep_skip_value = 0x600000;

}  // namespace tunnel

#endif
