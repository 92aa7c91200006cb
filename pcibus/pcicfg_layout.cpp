// Compile-time check that PCICFG has the hardware layout of configuration
// space (PCI Local Bus Specification, type 0, 1 and 2 headers): byte k of
// the record is configuration byte k, at the offsets pci_cfg.h names.
#include <cstddef>

#include <pci>

#include "pci_cfg.h"

#define AT(field, offset) static_assert(offsetof(PCICFG, field) == (offset), #field)

static_assert(sizeof(PCICFG) == 256);
static_assert(sizeof(PCICFG::type) == 240);
static_assert(sizeof(decltype(PCICFG::type)::nonbridge) == 240);
static_assert(sizeof(decltype(PCICFG::type)::bridge) == 240);
static_assert(sizeof(decltype(PCICFG::type)::cardbus) == 240);

// Common header.
AT(vendorID, cfg::vendor_id);
AT(deviceID, cfg::device_id);
AT(command_reg, cfg::command);
AT(status_reg, cfg::status);
AT(revisionID, cfg::revision_id);
AT(progIF, cfg::class_prog);
AT(subclass, 0x0A);
AT(classcode, 0x0B);
AT(cacheline_size, cfg::cache_line_size);
AT(latency, cfg::latency_timer);
AT(header_type, cfg::header_type);
AT(BIST, cfg::bist);
AT(type, 0x10);

// Header type 0.
AT(type.nonbridge.base_address0, cfg::bar(0));
AT(type.nonbridge.base_address1, cfg::bar(1));
AT(type.nonbridge.base_address2, cfg::bar(2));
AT(type.nonbridge.base_address3, cfg::bar(3));
AT(type.nonbridge.base_address4, cfg::bar(4));
AT(type.nonbridge.base_address5, cfg::bar(5));
AT(type.nonbridge.CardBus_CIS, cfg::cardbus_cis);
AT(type.nonbridge.subsystem_vendorID, cfg::subsystem_vendor_id);
AT(type.nonbridge.subsystem_deviceID, cfg::subsystem_id);
AT(type.nonbridge.expansion_ROM, cfg::rom_address);
AT(type.nonbridge.cap_ptr, cfg::capability_list);
AT(type.nonbridge.reserved1, 0x35);
AT(type.nonbridge.reserved2, 0x38);
AT(type.nonbridge.interrupt_line, cfg::interrupt_line);
AT(type.nonbridge.interrupt_pin, cfg::interrupt_pin);
AT(type.nonbridge.min_grant, cfg::min_gnt);
AT(type.nonbridge.max_latency, cfg::max_lat);
AT(type.nonbridge.device_specific, 0x40);

// Header type 1: PCI-to-PCI bridge.
AT(type.bridge.base_address0, cfg::bar(0));
AT(type.bridge.base_address1, cfg::bar(1));
AT(type.bridge.primary_bus, cfg::primary_bus);
AT(type.bridge.secondary_bus, cfg::secondary_bus);
AT(type.bridge.subordinate_bus, cfg::subordinate_bus);
AT(type.bridge.secondary_latency, cfg::sec_latency_timer);
AT(type.bridge.IO_base_low, cfg::io_base);
AT(type.bridge.IO_limit_low, 0x1D);
AT(type.bridge.secondary_status, 0x1E);
AT(type.bridge.memory_base_low, 0x20);
AT(type.bridge.memory_limit_low, 0x22);
AT(type.bridge.prefetch_base_low, 0x24);
AT(type.bridge.prefetch_limit_low, 0x26);
AT(type.bridge.prefetch_base_high, 0x28);
AT(type.bridge.prefetch_limit_high, 0x2C);
AT(type.bridge.IO_base_high, 0x30);
AT(type.bridge.IO_limit_high, 0x32);
AT(type.bridge.reserved2, 0x34);
AT(type.bridge.expansion_ROM, cfg::bridge_rom_address);
AT(type.bridge.interrupt_line, cfg::interrupt_line);
AT(type.bridge.interrupt_pin, cfg::interrupt_pin);
AT(type.bridge.bridge_control, cfg::bridge_control);
AT(type.bridge.device_specific, 0x40);

// Header type 2: CardBus bridge.
AT(type.cardbus.ExCa_base, 0x10);
AT(type.cardbus.cap_ptr, cfg::cb_capability_list);
AT(type.cardbus.reserved05, 0x15);
AT(type.cardbus.secondary_status, 0x16);
AT(type.cardbus.PCI_bus, 0x18);
AT(type.cardbus.CardBus_bus, 0x19);
AT(type.cardbus.subordinate_bus, 0x1A);
AT(type.cardbus.latency_timer, 0x1B);
AT(type.cardbus.memory_base0, 0x1C);
AT(type.cardbus.memory_limit0, 0x20);
AT(type.cardbus.memory_base1, 0x24);
AT(type.cardbus.memory_limit1, 0x28);
AT(type.cardbus.IObase_0low, 0x2C);
AT(type.cardbus.IObase_0high, 0x2E);
AT(type.cardbus.IOlimit_0low, 0x30);
AT(type.cardbus.IOlimit_0high, 0x32);
AT(type.cardbus.IObase_1low, 0x34);
AT(type.cardbus.IObase_1high, 0x36);
AT(type.cardbus.IOlimit_1low, 0x38);
AT(type.cardbus.IOlimit_1high, 0x3A);
AT(type.cardbus.interrupt_line, cfg::interrupt_line);
AT(type.cardbus.interrupt_pin, cfg::interrupt_pin);
AT(type.cardbus.bridge_control, 0x3E);
AT(type.cardbus.subsystem_vendorID, cfg::cb_subsystem_vendor_id);
AT(type.cardbus.subsystem_deviceID, cfg::cb_subsystem_id);
AT(type.cardbus.legacy_baseaddr, 0x44);
AT(type.cardbus.cardbus_reserved, 0x48);
AT(type.cardbus.vendor_specific, 0x80);

// Array lengths, so that each view ends at offset 0xFF.
static_assert(sizeof(PCICFG::type.nonbridge.device_specific) == 48 * 4);
static_assert(sizeof(PCICFG::type.bridge.device_specific) == 48 * 4);
static_assert(sizeof(PCICFG::type.cardbus.cardbus_reserved) == 14 * 4);
static_assert(sizeof(PCICFG::type.cardbus.vendor_specific) == 32 * 4);
static_assert(sizeof(PCICFG::type.nonbridge.reserved1) == 3);

// The PCI-to-PCI bridge test: base class 06h and subclass 04h with any
// programming interface; other bridges are not; bits above the 24-bit class
// code do not count.
struct bridge_case {
    u32 class24;
    bool bridge;
};
constexpr bridge_case bridge_cases[] = {
    {0x060400, true},  {0x060401, true},  {0x060480, true},   {0x060700, false},
    {0x060000, false}, {0x040600, false}, {0xFF060400, true}, {0x000604, false},
};
constexpr bool bridge_cases_hold()
{
    for (const bridge_case& c : bridge_cases)
        if (cfg::is_pci_bridge(c.class24) != c.bridge)
            return false;
    return true;
}
static_assert(bridge_cases_hold());
static_assert(cfg::is_pci_bridge(cfg::class_of(0x06040102)), "class code of the class/revision dword");
