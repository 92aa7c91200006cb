// Compile-time check that PCICFG has the hardware layout of configuration
// space (PCI Local Bus Specification, type 0, 1 and 2 headers): byte k of
// the record is configuration byte k.
#include <cstddef>

#include <pci>

#define AT(field, offset) static_assert(offsetof(PCICFG, field) == (offset), #field)

static_assert(sizeof(PCICFG) == 256);
static_assert(sizeof(PCICFG::type) == 240);
static_assert(sizeof(decltype(PCICFG::type)::nonbridge) == 240);
static_assert(sizeof(decltype(PCICFG::type)::bridge) == 240);
static_assert(sizeof(decltype(PCICFG::type)::cardbus) == 240);

// Common header.
AT(vendorID, 0x00);
AT(deviceID, 0x02);
AT(command_reg, 0x04);
AT(status_reg, 0x06);
AT(revisionID, 0x08);
AT(progIF, 0x09);
AT(subclass, 0x0A);
AT(classcode, 0x0B);
AT(cacheline_size, 0x0C);
AT(latency, 0x0D);
AT(header_type, 0x0E);
AT(BIST, 0x0F);
AT(type, 0x10);

// Header type 0.
AT(type.nonbridge.base_address0, 0x10);
AT(type.nonbridge.base_address1, 0x14);
AT(type.nonbridge.base_address2, 0x18);
AT(type.nonbridge.base_address3, 0x1C);
AT(type.nonbridge.base_address4, 0x20);
AT(type.nonbridge.base_address5, 0x24);
AT(type.nonbridge.CardBus_CIS, 0x28);
AT(type.nonbridge.subsystem_vendorID, 0x2C);
AT(type.nonbridge.subsystem_deviceID, 0x2E);
AT(type.nonbridge.expansion_ROM, 0x30);
AT(type.nonbridge.cap_ptr, 0x34);
AT(type.nonbridge.reserved1, 0x35);
AT(type.nonbridge.reserved2, 0x38);
AT(type.nonbridge.interrupt_line, 0x3C);
AT(type.nonbridge.interrupt_pin, 0x3D);
AT(type.nonbridge.min_grant, 0x3E);
AT(type.nonbridge.max_latency, 0x3F);
AT(type.nonbridge.device_specific, 0x40);

// Header type 1: PCI-to-PCI bridge.
AT(type.bridge.base_address0, 0x10);
AT(type.bridge.base_address1, 0x14);
AT(type.bridge.primary_bus, 0x18);
AT(type.bridge.secondary_bus, 0x19);
AT(type.bridge.subordinate_bus, 0x1A);
AT(type.bridge.secondary_latency, 0x1B);
AT(type.bridge.IO_base_low, 0x1C);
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
AT(type.bridge.expansion_ROM, 0x38);
AT(type.bridge.interrupt_line, 0x3C);
AT(type.bridge.interrupt_pin, 0x3D);
AT(type.bridge.bridge_control, 0x3E);
AT(type.bridge.device_specific, 0x40);

// Header type 2: CardBus bridge.
AT(type.cardbus.ExCa_base, 0x10);
AT(type.cardbus.cap_ptr, 0x14);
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
AT(type.cardbus.interrupt_line, 0x3C);
AT(type.cardbus.interrupt_pin, 0x3D);
AT(type.cardbus.bridge_control, 0x3E);
AT(type.cardbus.subsystem_vendorID, 0x40);
AT(type.cardbus.subsystem_deviceID, 0x42);
AT(type.cardbus.legacy_baseaddr, 0x44);
AT(type.cardbus.cardbus_reserved, 0x48);
AT(type.cardbus.vendor_specific, 0x80);

// Array lengths, so that each view ends at offset 0xFF.
static_assert(sizeof(PCICFG::type.nonbridge.device_specific) == 48 * 4);
static_assert(sizeof(PCICFG::type.bridge.device_specific) == 48 * 4);
static_assert(sizeof(PCICFG::type.cardbus.cardbus_reserved) == 14 * 4);
static_assert(sizeof(PCICFG::type.cardbus.vendor_specific) == 32 * 4);
static_assert(sizeof(PCICFG::type.nonbridge.reserved1) == 3);
