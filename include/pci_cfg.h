// Configuration space of a PCI function: register offsets, bits and class
// codes (PCI Local Bus Specification; PCI-to-PCI Bridge Architecture
// Specification for type 1, PC Card Standard for type 2).  No dependencies,
// so the libraries, the programs and both backends can share it.
#ifndef TVK48R_PCI_CFG_H
#define TVK48R_PCI_CFG_H

#include <cstdint>

namespace cfg {

// Header of every type: the first 16 bytes.
inline constexpr int vendor_id = 0x00;        // 16 bits
inline constexpr int device_id = 0x02;        // 16 bits
inline constexpr int command = 0x04;          // 16 bits
inline constexpr int status = 0x06;           // 16 bits
inline constexpr int class_rev = 0x08;        // dword: revision ID, then the 24-bit class code
inline constexpr int revision_id = 0x08;
inline constexpr int class_prog = 0x09;       // programming interface; subclass and base class follow
inline constexpr int cache_line_size = 0x0C;
inline constexpr int latency_timer = 0x0D;
inline constexpr int header_type = 0x0E;
inline constexpr int bist = 0x0F;

inline constexpr int header_size = 0x40;      // the predefined header of every type
inline constexpr int space_size = 0x100;

// Command register.
inline constexpr std::uint32_t command_io = 0x1;      // I/O space enable
inline constexpr std::uint32_t command_memory = 0x2;  // memory space enable
inline constexpr std::uint32_t command_master = 0x4;  // bus master enable

// Header-type byte: the layout in bits 6:0, a multi-function device in bit 7.
inline constexpr std::uint32_t header_layout_mask = 0x7F;
inline constexpr std::uint32_t header_multifunction = 0x80;
inline constexpr int header_normal = 0;
inline constexpr int header_bridge = 1;   // PCI-to-PCI bridge
inline constexpr int header_cardbus = 2;  // CardBus bridge

// Base-address registers: six in type 0, two in type 1, one in type 2.
inline constexpr int base_address_0 = 0x10;
constexpr int bar(int index) { return base_address_0 + 4 * index; }
constexpr int bar_count(int layout)
{
    switch (layout) {
    case header_normal: return 6;
    case header_bridge: return 2;
    case header_cardbus: return 1;
    default: return 0;
    }
}
inline constexpr std::uint32_t bar_space_io = 0x01;
inline constexpr std::uint32_t bar_mem_type_mask = 0x06;  // 32-bit, below 1 MB, 64-bit
inline constexpr std::uint32_t bar_mem_type_64 = 0x04;
inline constexpr std::uint32_t bar_mem_prefetch = 0x08;
inline constexpr std::uint32_t bar_io_mask = ~0x03u;
inline constexpr std::uint32_t bar_mem_mask = ~0x0Fu;

// Type 0 (normal function).
inline constexpr int cardbus_cis = 0x28;
inline constexpr int subsystem_vendor_id = 0x2C;
inline constexpr int subsystem_id = 0x2E;
inline constexpr int rom_address = 0x30;
inline constexpr int capability_list = 0x34;  // type 1 too
inline constexpr int interrupt_line = 0x3C;   // all three types
inline constexpr int interrupt_pin = 0x3D;    // all three types
inline constexpr int min_gnt = 0x3E;
inline constexpr int max_lat = 0x3F;

// Type 1 (PCI-to-PCI bridge).  The bus numbers share one dword: primary
// bus in bits 7:0, secondary in 15:8, subordinate in 23:16.
inline constexpr int primary_bus = 0x18;
inline constexpr int secondary_bus = 0x19;
inline constexpr int subordinate_bus = 0x1A;
inline constexpr int sec_latency_timer = 0x1B;
inline constexpr int io_base = 0x1C;  // I/O base, I/O limit, secondary status
inline constexpr int bridge_rom_address = 0x38;
inline constexpr int bridge_control = 0x3E;

// Type 2 (CardBus bridge).
inline constexpr int cb_capability_list = 0x14;
inline constexpr int cb_subsystem_vendor_id = 0x40;
inline constexpr int cb_subsystem_id = 0x42;

// Class codes: base class in bits 23:16, subclass in 15:8, programming
// interface in 7:0.
inline constexpr std::uint32_t base_class_bridge = 0x06;
inline constexpr std::uint32_t class_bridge_pci = 0x0604;      // base class and subclass
inline constexpr std::uint32_t class_bridge_cardbus = 0x0607;

// The 24-bit class code of the dword at class_rev.
constexpr std::uint32_t class_of(std::uint32_t class_rev_dword) { return class_rev_dword >> 8; }
// Base class and subclass of a 24-bit class code; bits above 23 do not count.
constexpr std::uint32_t device_class_of(std::uint32_t class24) { return class24 >> 8 & 0xFFFF; }
constexpr std::uint32_t base_class_of(std::uint32_t class24) { return class24 >> 16 & 0xFF; }
// A PCI-to-PCI bridge: base class 06h, subclass 04h, any programming interface.
constexpr bool is_pci_bridge(std::uint32_t class24) { return device_class_of(class24) == class_bridge_pci; }

}  // namespace cfg

#endif
