// PCI BIOS and direct-port routines: status and store rules, address masking.
#include <pci>

#include "fake_backend.h"

namespace {

using lines = std::vector<std::string>;

// Tests set the machine's on_* callbacks to choose what the backend answers, call the routines,
// then compare return values, output variables and the text lines from trace(). Each trace() call
// hands back what was logged since the previous one, so a call whose result is dropped clears the
// log.
class pcibios : public fake::test {};

// ah and carry are the backend's answer; stored tells whether the output variables may change. The
// two can differ: carry with AH 0 returns 0, the success status, yet stores nothing.
struct read_case {
    const char* what;
    std::uint8_t ah;
    bool carry;
    bool stored;
};

TEST_F(pcibios, read_stores_only_on_success)
{
    const read_case cases[] = {
        {"success", 0x00, false, true},
        {"failure with carry", 0x87, true, false},
        {"carry with AH 0", 0x00, true, false},
        {"non-zero AH, carry clear", 0x86, false, false},
        {"refused by the host", platform::refused_ah, false, false},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        // All three widths get the same full dword, so the stored values also show the cut to the
        // operand size: 0x12345678 becomes 0x78 as a byte and 0x5678 as a word.
        machine.on_read = [&](int, std::uint8_t, std::uint8_t, std::uint8_t) {
            return platform::bios_read{c.ah, c.carry, 0x12345678};
        };
        // Start values differ from the low parts of the answer, so an unwanted store can't go
        // unnoticed.
        u8 b = 0x11;
        u16 w = 0x2222;
        u32 d = 0x33333333;
        EXPECT_EQ(pcibios_read_config_byte(0, 0, 0, &b), c.ah);
        EXPECT_EQ(pcibios_read_config_word(0, 0, 0, &w), c.ah);
        EXPECT_EQ(pcibios_read_config_dword(0, 0, 0, &d), c.ah);
        EXPECT_EQ(b, c.stored ? 0x78 : 0x11);
        EXPECT_EQ(w, c.stored ? 0x5678 : 0x2222);
        EXPECT_EQ(d, c.stored ? 0x12345678u : 0x33333333u);
    }
}

TEST_F(pcibios, write_returns_ah_whatever_the_carry)
{
    // Writes report AH alone. A carry with AH 0 still gives 0, and refused_ah comes back as 177.
    const std::pair<platform::bios_status, int> cases[] = {
        {{0x00, false}, 0},
        {{0x87, true}, 0x87},
        {{0x00, true}, 0},
        {{platform::refused_ah, false}, 177},
    };
    for (const auto& [answer, result] : cases) {
        // The init capture gives the callback its own copy of the answer; C++17 doesn't allow a
        // structured binding to be captured by name.
        machine.on_write = [a = answer](int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) { return a; };
        EXPECT_EQ(pcibios_write_config_byte(0, 0, 0, 0), result);
        EXPECT_EQ(pcibios_write_config_word(0, 0, 0, 0), result);
        EXPECT_EQ(pcibios_write_config_dword(0, 0, 0, 0), result);
    }
}

TEST_F(pcibios, address_and_value_are_masked)
{
    // What the backend receives, not only what the trace shows.
    std::vector<std::pair<int, std::uint32_t>> received;
    machine.on_write = [&](int width, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t v) {
        received.emplace_back(width, v);
        return platform::bios_status{};
    };
    u32 d = 0;
    // Bus 0x100 is cut to 00 and devfn 0x1F8 to 0xF8, which is device 1f, function 0.
    pcibios_read_config_dword(0x100, 0x1F8, 0x10, &d);
    pcibios_write_config_byte(2, 0x19, 0x3C, 0x1A5);
    // Bus 0x103 becomes 03, devfn 0x10A becomes 0x0A (device 1, function 2), and the word 0x12345
    // becomes 0x2345.
    pcibios_write_config_word(0x103, 0x10A, 0x04, 0x12345);
    EXPECT_EQ(trace(), (lines{
                           "cfg rd 4 00:1f.0 10 st=00 cf=0 v=ffffffff",
                           "cfg wr 1 02:03.1 3c v=a5 st=00 cf=0",
                           "cfg wr 2 03:01.2 04 v=2345 st=00 cf=0",
                       }));
    EXPECT_EQ(received, (std::vector<std::pair<int, std::uint32_t>>{{1, 0xA5}, {2, 0x2345}}));
}

TEST_F(pcibios, misaligned_offset_goes_to_the_bios_unchanged)
{
    machine.on_read = [](int, std::uint8_t, std::uint8_t, std::uint8_t) {
        return platform::bios_read{platform::bad_register_number, true, 0};
    };
    // Offset 0x39 is no multiple of 4, yet it must reach the backend as 39 and not rounded to 38.
    // The 0x87 is the backend's own answer passed on.
    u32 d = 0xCAFE;
    EXPECT_EQ(pcibios_read_config_dword(0, 0x28, 0x39, &d), 0x87);
    EXPECT_EQ(d, 0xCAFEu);
    EXPECT_EQ(trace(), lines{"cfg rd 4 00:05.0 39 st=87 cf=1 v=-"});
}

TEST_F(pcibios, find_stores_each_output_that_is_given)
{
    machine.on_find_device = [](std::uint16_t, std::uint16_t, std::uint16_t) {
        return platform::bios_find{0, false, 3, 0x28};
    };
    machine.on_find_class = [](std::uint32_t, std::uint16_t) { return platform::bios_find{0, false, 4, 0x30}; };
    u8 bus = 0xEE, devfn = 0xEE;
    // Either output pointer may be null, and the other one is still stored.
    EXPECT_EQ(pcibios_find_device(0x8086, 0x1234, 0, nullptr, &devfn), 0);
    EXPECT_EQ(devfn, 0x28);
    EXPECT_EQ(pcibios_find_device(0x8086, 0x1234, 0, &bus, nullptr), 0);
    EXPECT_EQ(bus, 3);
    EXPECT_EQ(pcibios_find_class(0x060400, 1, &bus, &devfn), 0);
    EXPECT_EQ(bus, 4);
    EXPECT_EQ(devfn, 0x30);
    EXPECT_EQ(trace(), (lines{
                           "find dev 8086 1234 0 st=00 -> 03:28",
                           "find dev 8086 1234 0 st=00 -> 03:28",
                           "find class 060400 1 st=00 -> 04:30",
                       }));
}

TEST_F(pcibios, failed_find_stores_nothing)
{
    // Failed answers still carry bus 3 and devfn 0x28, so a store made in spite of the failure
    // would overwrite the 0xEE markers.
    const std::pair<const char*, platform::bios_find> cases[] = {
        {"not found", {platform::device_not_found, true, 3, 0x28}},
        {"refused by the host", {platform::refused_ah, false, 3, 0x28}},
        {"carry with AH 0", {0, true, 3, 0x28}},
    };
    for (const auto& [what, answer] : cases) {
        SCOPED_TRACE(what);
        machine.on_find_device = [a = answer](std::uint16_t, std::uint16_t, std::uint16_t) { return a; };
        machine.on_find_class = [a = answer](std::uint32_t, std::uint16_t) { return a; };
        u8 bus = 0xEE, devfn = 0xEE;
        EXPECT_EQ(pcibios_find_device(0x8086, 0x1234, 0, &bus, &devfn), answer.ah);
        EXPECT_EQ(bus, 0xEE);
        EXPECT_EQ(devfn, 0xEE);
        EXPECT_EQ(pcibios_find_class(0x060400, 0, &bus, &devfn), answer.ah);
        EXPECT_EQ(bus, 0xEE);
        EXPECT_EQ(devfn, 0xEE);
    }
    trace();
    // Arguments are cut to the register widths.
    machine.on_find_device = [](std::uint16_t, std::uint16_t, std::uint16_t) {
        return platform::bios_find{platform::device_not_found, true, 0, 0};
    };
    // The vendor 0x18086 is cut to 0x8086 and the index 0x10000 to 0, as the traced request shows.
    EXPECT_EQ(pcibios_find_device(0x10000 + 0x8086, 0x1234, 0x10000, nullptr, nullptr), 0x86);
    EXPECT_EQ(trace(), lines{"find dev 8086 1234 0 st=86"});
}

#if TVK48R_HAS_DIRECT_PORT
TEST_F(pcibios, direct_port_covers_the_dword_of_the_offset)
{
    // 0x80012838 is the enable bit, bus 01, devfn 0x28 and offset 0x38. The call below passes bus
    // 0x101 and offset 0x3B, so it matches only after the bus is cut to 8 bits and the offset
    // rounded down to its dword.
    machine.on_port_read = [](std::uint32_t address) { return address == 0x80012838u ? 0xA5A5A0C3u : 0xFFFFFFFFu; };
    u32 v = 0;
    EXPECT_EQ(pcibiosio_read_config_dword(0x101, 0x28, 0x3B, &v), 1);
    EXPECT_EQ(v, 0xA5A5A0C3u);
    EXPECT_EQ(pcibiosio_read_config_dword(2, 0x30, 0x13A, &v), 1);
    EXPECT_EQ(v, 0xFFFFFFFFu);  // nothing answers: the all-ones dword, still 1
    // Devfn 0x1F8 is cut to 0xF8 and offset 0x3B to 0x38, giving address 8000f838. The address
    // goes out on cf8 before the data on cfc.
    EXPECT_EQ(pcibiosio_write_config_dword(0, 0x1F8, 0x3B, 0x500), 1);
    EXPECT_EQ(trace(), (lines{
                           "port out cf8 80012838",
                           "port in cfc a5a5a0c3",
                           "port out cf8 80023038",
                           "port in cfc ffffffff",
                           "port out cf8 8000f838",
                           "port out cfc 00000500",
                       }));
}
#endif

}  // namespace
