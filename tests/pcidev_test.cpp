// Device and bus records: the searches of the device list and configuration
// access through a device record, on device lists assembled by hand.
#include <cstring>

#include <pci>

#include "device_list.h"
#include "fake_backend.h"

namespace {

using lines = std::vector<std::string>;

// A fresh device list for each test, assembled by hand.
class pcidev : public fake::test, protected device_list {};

TEST_F(pcidev, empty_list_finds_nothing)
{
    EXPECT_EQ(pci_getroot(), nullptr);
    EXPECT_EQ(pci_find_slot(0, 0), nullptr);
    EXPECT_EQ(pci_find_device(0x8086, 0x1234, nullptr), nullptr);
    EXPECT_EQ(pci_find_class(0x020000, nullptr), nullptr);
    for (const int index : {1, 0, -1, 2})
        EXPECT_EQ(pci_find_device_index(0x8086, 0x1234, index), nullptr) << index;
    EXPECT_EQ(trace(), lines{});
}

// The first record of bus 0, not the head of the device list.
TEST_F(pcidev, root_is_the_first_record_of_bus_0)
{
    add(1, 0x08);
    EXPECT_EQ(pci_getroot(), nullptr);
    pci_dev* first = add(0, 0x10);
    add(0, 0x18);
    EXPECT_EQ(pci_getroot(), first);
}

TEST_F(pcidev, slot_search_compares_bus_and_devfn_whole)
{
    pci_dev* on_bus0 = add(0, 0x08);
    pci_dev* fn1 = add(0, 0x09);
    pci_dev* on_bus1 = add(1, 0x08);
    pci_dev* high = add(2, 0xFE);
    struct slot_case {
        unsigned bus, devfn;
        pci_dev* expected;
    };
    const slot_case cases[] = {
        {0, 0x08, on_bus0},     {1, 0x08, on_bus1},      {0, 0x09, fn1},         {2, 0xFE, high},
        {0, 0x108, nullptr},    {0x100, 0x08, nullptr},  {0x101, 0x08, nullptr}, {1, 0x09, nullptr},
        {2, 0x08, nullptr},     {3, 0x08, nullptr},
    };
    for (const slot_case& c : cases)
        EXPECT_EQ(pci_find_slot(c.bus, c.devfn), c.expected) << std::hex << c.bus << " " << c.devfn;
}

TEST_F(pcidev, first_match_of_a_slot_wins)
{
    pci_dev* first = add(0, 0x20);
    add(0, 0x20);
    EXPECT_EQ(pci_find_slot(0, 0x20), first);
}

// A search started again after its last result visits every match in list
// order and then gives none.
TEST_F(pcidev, searches_from_a_record_visit_every_match_in_order)
{
    pci_dev* a = add(0, 0x00, 0x8086, 0x7190, 0x060000);
    pci_dev* bridge = add(0, 0x08, 0x8086, 0x1234, 0x060400);  // other device identifier
    pci_dev* b = add(0, 0x10, 0x8086, 0x7190, 0x060401);
    add(0, 0x18, 0x10EC, 0x7190, 0x060000);                    // other vendor
    pci_dev* c = add(1, 0x00, 0x8086, 0x7190, 0x060400);
    pci_dev* last = add(1, 0x08, 0x1000, 0x0001, 0x060400);

    std::vector<pci_dev*> found;
    for (pci_dev* d = pci_find_device(0x8086, 0x7190, nullptr); d; d = pci_find_device(0x8086, 0x7190, d))
        found.push_back(d);
    EXPECT_EQ(found, (std::vector<pci_dev*>{a, b, c}));

    // The whole 24-bit class code counts, programming interface included.
    found.clear();
    for (pci_dev* d = pci_find_class(0x060400, nullptr); d; d = pci_find_class(0x060400, d))
        found.push_back(d);
    EXPECT_EQ(found, (std::vector<pci_dev*>{bridge, c, last}));
    EXPECT_EQ(pci_find_class(0x060401, nullptr), b);
    EXPECT_EQ(pci_find_class(0x060401, b), nullptr);
    EXPECT_EQ(pci_find_class(0x0604, nullptr), nullptr);
    EXPECT_EQ(pci_find_class(0x06, nullptr), nullptr);

    // The search starts after `from`, even when `from` itself matches.
    EXPECT_EQ(pci_find_device(0x1000, 0x0001, last), nullptr);
    EXPECT_EQ(pci_find_device(0x1000, 0x0001, nullptr), last);
    EXPECT_EQ(pci_find_class(0x060400, last), nullptr);

    // Identifiers beyond 16 bits never match.
    EXPECT_EQ(pci_find_device(0x18086, 0x7190, nullptr), nullptr);
    EXPECT_EQ(pci_find_device(0x8086, 0x17190, nullptr), nullptr);
    EXPECT_EQ(pci_find_class(0x1060400, nullptr), nullptr);
    EXPECT_EQ(trace(), lines{});
}

TEST_F(pcidev, nth_match_counted_from_1)
{
    pci_dev* a = add(0, 0x00, 0x104C, 0xAC50);
    add(0, 0x08, 0x104C, 0xAC51);
    pci_dev* b = add(0, 0x10, 0x104C, 0xAC50);
    pci_dev* other_vendor = add(1, 0x00, 0x1234, 0xAC50);
    pci_dev* c = add(1, 0x08, 0x104C, 0xAC50);
    const std::pair<int, pci_dev*> cases[] = {
        {1, a}, {2, b}, {3, c}, {4, nullptr}, {0, nullptr}, {-1, nullptr}, {-0x7FFFFFFF, nullptr},
    };
    for (const auto& [index, expected] : cases)
        EXPECT_EQ(pci_find_device_index(0x104C, 0xAC50, index), expected) << index;
    EXPECT_EQ(pci_find_device_index(0x1234, 0xAC50, 1), other_vendor);
    EXPECT_EQ(pci_find_device_index(0x1234, 0xAC50, 2), nullptr);
    EXPECT_EQ(pci_find_device_index(0x1104C, 0xAC50, 1), nullptr);
}

// Access through a record goes to its bus number, the low 8 bits of its
// devfn and the low 8 bits of the offset.
TEST_F(pcidev, config_access_through_a_record)
{
    pci_dev* d = add(3, 0x11);  // device 2, function 1
    machine.on_read = [](int width, std::uint8_t, std::uint8_t, std::uint8_t) {
        return platform::bios_read{0, false, width == 1 ? 0x5Au : width == 2 ? 0xBEEFu : 0x12345678u};
    };
    u8 b = 0;
    u16 w = 0;
    u32 dw = 0;
    EXPECT_EQ(pci_read_config_byte(d, 0x10D, &b), 0);
    EXPECT_EQ(pci_read_config_word(d, 0x02, &w), 0);
    EXPECT_EQ(pci_read_config_dword(d, 0x3FC, &dw), 0);
    EXPECT_EQ(pci_write_config_byte(d, 0x3C, 0x1A5), 0);
    EXPECT_EQ(pci_write_config_word(d, 0x104, 0x12345), 0);
    EXPECT_EQ(pci_write_config_dword(d, 0x10, 0xFFFFFFFF), 0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(dw, 0x12345678u);
    EXPECT_EQ(trace(), (lines{
                           "cfg rd 1 03:02.1 0d st=00 cf=0 v=5a",
                           "cfg rd 2 03:02.1 02 st=00 cf=0 v=beef",
                           "cfg rd 4 03:02.1 fc st=00 cf=0 v=12345678",
                           "cfg wr 1 03:02.1 3c v=a5 st=00 cf=0",
                           "cfg wr 2 03:02.1 04 v=2345 st=00 cf=0",
                           "cfg wr 4 03:02.1 10 v=ffffffff st=00 cf=0",
                       }));

    // A devfn beyond 8 bits addresses its low 8 bits.
    d->devfn = 0x1F8;
    pci_read_config_dword(d, 0, &dw);
    EXPECT_EQ(trace(), lines{"cfg rd 4 03:1f.0 00 st=00 cf=0 v=12345678"});
}

TEST_F(pcidev, access_status_is_passed_through)
{
    pci_dev* d = add(0, 0x28);
    const std::pair<platform::bios_read, int> cases[] = {
        {{platform::bad_register_number, true, 0x11111111}, 0x87},
        {{platform::device_not_found, false, 0x11111111}, 0x86},
        {{0, true, 0x11111111}, 0},  // carry alone: status 0, nothing stored
        {{platform::refused_ah, false, 0x11111111}, 177},
    };
    for (const auto& [answer, status] : cases) {
        SCOPED_TRACE(status);
        machine.on_read = [a = answer](int, std::uint8_t, std::uint8_t, std::uint8_t) { return a; };
        machine.on_write = [a = answer](int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) {
            return platform::bios_status{a.ah, a.carry};
        };
        u8 b = 0xA1;
        u16 w = 0xA2A2;
        u32 dw = 0xA3A3A3A3;
        EXPECT_EQ(pci_read_config_byte(d, 0, &b), status);
        EXPECT_EQ(pci_read_config_word(d, 0, &w), status);
        EXPECT_EQ(pci_read_config_dword(d, 0, &dw), status);
        EXPECT_EQ(b, 0xA1);
        EXPECT_EQ(w, 0xA2A2);
        EXPECT_EQ(dw, 0xA3A3A3A3u);
        EXPECT_EQ(pci_write_config_byte(d, 0, 0), status);
        EXPECT_EQ(pci_write_config_word(d, 0, 0), status);
        EXPECT_EQ(pci_write_config_dword(d, 0, 0), status);
    }
}

// The 64 configuration dwords stored one after the other are the record:
// each field holds its bytes least significant first.
TEST(pcicfg, snapshot_dwords_fill_the_record)
{
    u32 dwords[64] = {};
    dwords[0x00 / 4] = 0x71908086;  // device, vendor
    dwords[0x08 / 4] = 0x06040102;  // class, subclass, progIF, revision
    dwords[0x0C / 4] = 0x00814020;  // BIST, header type, latency, cache line
    dwords[0x18 / 4] = 0x40050201;  // secondary latency, subordinate, secondary, primary
    dwords[0x3C / 4] = 0x000B010A;  // bridge control, pin, line
    PCICFG cfg;
    static_assert(sizeof cfg == sizeof dwords);
    std::memcpy(&cfg, dwords, sizeof cfg);
    EXPECT_EQ(cfg.vendorID, 0x8086);
    EXPECT_EQ(cfg.deviceID, 0x7190);
    EXPECT_EQ(cfg.revisionID, 0x02);
    EXPECT_EQ(cfg.progIF, 0x01);
    EXPECT_EQ(cfg.subclass, 0x04);
    EXPECT_EQ(cfg.classcode, 0x06);
    EXPECT_EQ(cfg.cacheline_size, 0x20);
    EXPECT_EQ(cfg.latency, 0x40);
    EXPECT_EQ(cfg.header_type, 0x81);
    EXPECT_EQ(cfg.type.bridge.primary_bus, 1);
    EXPECT_EQ(cfg.type.bridge.secondary_bus, 2);
    EXPECT_EQ(cfg.type.bridge.subordinate_bus, 5);
    EXPECT_EQ(cfg.type.bridge.secondary_latency, 0x40);
    EXPECT_EQ(cfg.type.bridge.interrupt_line, 0x0A);
    EXPECT_EQ(cfg.type.bridge.interrupt_pin, 0x01);
    EXPECT_EQ(cfg.type.bridge.bridge_control, 0x000B);
}

}  // namespace
