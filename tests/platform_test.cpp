// The platform layer's PCI BIOS and configuration mechanism #1, on a
// scripted backend that only moves bytes: alignment, absent functions,
// failed accesses, the finds and their indexes, the installation check and
// the 0xCF8/0xCFC latch, written once for every backend.
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_layer.h"
#include "platform.h"
#include "platform_backend.h"

namespace {

using platform::access;
using platform::pci_address;
using lines = std::vector<std::string>;

// The device goes in bits 7:3 and the function in bits 2:0, so devfn(2, 3) is 0x13 and devfn(31)
// is 0xF8. The values must stay within 0 to 31 and 0 to 7, as nothing here masks them.
constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }
// The finds test takes such an address apart as bus in the high byte and devfn in the low one:
// at(1, 0) is 0x100 and sorts after at(0, 31), 0xF8.
constexpr pci_address at(int bus, int dev, int fn = 0)
{
    return platform::address_of(static_cast<std::uint8_t>(bus), devfn(dev, fn));
}

// Functions as 256 configuration bytes each; every access is recorded.
class byte_backend final : public platform::backend {
public:
    // An entry is what makes a function exist. Bytes that `add` does not set start at zero.
    std::map<pci_address, std::array<std::uint8_t, 256>> config;
    // Looked up before `config`, so an address listed here fails whether or not it also has an
    // entry there.
    std::set<pci_address> failing;             // every access there fails
    // The list may be unordered, repeat an address or name one without a function; the finds test
    // gives all three.
    std::optional<std::vector<pci_address>> listed;  // what `functions` gives; none: every address
    // Left empty, it makes the platform layer work out the last bus from the functions that
    // answer.
    std::optional<std::uint8_t> last_bus;
    platform::faults* brings = nullptr;  // what `fault_source` gives
    lines calls;                         // "rd W BB:DF RR", "wr W BB:DF RR VALUE"

    // Fills only the ID register and the class register. The class code is shifted over the low
    // byte at 0x08, which becomes zero: 0x060100 is stored as 0x06010000. Bits 31:24 of
    // `class_code` are shifted out.
    void add(pci_address a, std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code)
    {
        std::array<std::uint8_t, 256>& c = config[a];
        put(c, 0x00, static_cast<std::uint32_t>(device) << 16 | vendor, 4);
        put(c, 0x08, class_code << 8, 4);
    }

    platform::cfg_value config_read(int width, std::uint8_t bus, std::uint8_t df, std::uint8_t where) override
    {
        // Recorded before the outcome is known, so failed and absent accesses count as calls too;
        // the mechanism #1 test relies on that.
        record("rd", width, bus, df, where);
        const pci_address a = platform::address_of(bus, df);
        if (failing.count(a))
            return {access::failed, 0};
        const auto f = config.find(a);
        if (f == config.end())
            return {access::no_function, 0};
        std::uint32_t v = 0;
        // Starts at the highest byte because the register is little-endian: A5 00 EF BE at 0x40
        // gives 0xBEEF00A5. The index is not checked, so `where + width` must not exceed 256,
        // which an aligned access of 1, 2 or 4 bytes meets.
        for (int k = width - 1; k >= 0; --k)
            v = v << 8 | f->second[static_cast<std::size_t>(where + k)];
        return {access::done, v};
    }
    access config_write(int width, std::uint8_t bus, std::uint8_t df, std::uint8_t where, std::uint32_t value) override
    {
        // The value is recorded as it arrives, not cut to `width`, so the log shows whether the
        // platform layer has already cut it.
        record("wr", width, bus, df, where, value);
        const pci_address a = platform::address_of(bus, df);
        if (failing.count(a))
            return access::failed;
        const auto f = config.find(a);
        if (f == config.end())
            return access::no_function;
        put(f->second, where, value, width);
        return access::done;
    }
    std::vector<pci_address> functions() override { return listed ? *listed : platform::backend::functions(); }
    platform::bios_identity identity() override
    {
        platform::bios_identity id;
        // The other fields keep the defaults of `bios_identity`.
        id.last_bus = last_bus;
        return id;
    }
    // This and the next few overrides only satisfy the interface; they give fixed answers and
    // leave no record in `calls`.
    std::uint8_t bios_area_byte(std::uint32_t) override { return 0; }
    void wait_ms(std::uint32_t) override {}
    bool key_hit() override { return false; }
    int key_read() override { return 0; }
    platform::result<> finish() override { return {}; }
    platform::faults* fault_source() override { return brings; }

private:
    static void put(std::array<std::uint8_t, 256>& c, int where, std::uint32_t value, int width)
    {
        // Lowest byte first, the reverse of the loop in `config_read`. Bits above the width are
        // never stored, and neighbouring bytes stay as they were: 0xCAFEF00D at 0x40 becomes 0D F0
        // FE CA.
        for (int k = 0; k < width; ++k)
            c[static_cast<std::size_t>(where + k)] = static_cast<std::uint8_t>(value >> 8 * k);
    }
    void record(const char* op, int width, std::uint8_t bus, std::uint8_t df, std::uint8_t where,
                std::optional<std::uint32_t> value = std::nullopt)
    {
        char line[64];
        // `n` is the length so far, where the value is appended. The longest line, such as "wr 4
        // 02:28 40 cafef00d", is far shorter than the buffer.
        int n = std::snprintf(line, sizeof line, "%s %d %02x:%02x %02x", op, width, bus, df, where);
        // Tests for presence, not for a nonzero value, so a write of zero still ends in " 0" and
        // differs from a line without a value.
        if (value)
            std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %x", *value);
        calls.emplace_back(line);
    }
};

// A fault layer that answers every PCI BIOS read with `read_answer` (if
// any) and allocations with `allow`.
struct scripted_faults final : platform::faults {
    // While empty, calls go on to the backend; once set, the same answer is given for every width
    // and address.
    std::optional<platform::bios_read> read_answer;
    bool allow = true;

    std::optional<platform::bios_read> intercept_read(int, std::uint8_t, std::uint8_t, std::uint8_t) override
    {
        return read_answer;
    }
    bool alloc_allowed(const char*) override { return allow; }
};

// GoogleTest builds a new fixture for each test, so machine, faults and call log start fresh. The
// default `scripted_faults` intercepts nothing and allows allocations, which lets most tests
// ignore it.
class generic_bios : public ::testing::Test {
protected:
    byte_backend machine;
    scripted_faults faults;

    void SetUp() override { platform::install(&machine, &faults); }
    // Runs before the fixture's members are destroyed, so the platform layer is not left pointing
    // at them.
    void TearDown() override { platform::install(nullptr); }
    // Hands over the log and empties it, so each use sees just the accesses since the last one.
    // The loops below depend on this to count per case.
    lines calls()
    {
        lines taken;
        taken.swap(machine.calls);
        return taken;
    }
};

// --- Configuration reads and writes ------------------------------------------

TEST_F(generic_bios, misaligned_access_is_refused_before_the_backend)
{
    machine.add(at(0, 3), 0x8086, 0x7000, 0);
    struct align_case {
        int width;
        std::uint8_t where;
        bool aligned;
    };
    // Width 3 is refused even at 0x40, so the width itself is checked as well as the remainder. A
    // two-byte access at 0x42 passes although it is not on a four-byte boundary.
    const align_case cases[] = {
        {1, 0x41, true}, {1, 0x43, true},  {2, 0x42, true},  {2, 0x41, false},
        {2, 0x43, false}, {4, 0x44, true}, {4, 0x41, false}, {4, 0x42, false},
        {4, 0x43, false}, {3, 0x40, false},
    };
    for (const align_case& c : cases) {
        // The cast to int makes the stream print a number; a uint8_t would come out as a
        // character.
        SCOPED_TRACE(testing::Message() << "width " << c.width << " at 0x" << std::hex << int{c.where});
        const platform::bios_read r = platform::cfg_read(c.width, 0, devfn(3), c.where);
        const platform::bios_status w = platform::cfg_write(c.width, 0, devfn(3), c.where, 0);
        if (c.aligned) {
            EXPECT_EQ(r.ah, 0);
            EXPECT_FALSE(r.carry);
            EXPECT_EQ(w.ah, 0);
            // One read and one write. Both branches drain the log, so no case inherits calls from
            // the one before.
            EXPECT_EQ(calls().size(), 2u);
        } else {
            EXPECT_EQ(r.ah, platform::bad_register_number);
            EXPECT_TRUE(r.carry);
            EXPECT_EQ(w.ah, platform::bad_register_number);
            EXPECT_TRUE(w.carry);
            EXPECT_EQ(calls(), lines{}) << "nothing reaches the backend";
        }
    }
}

TEST_F(generic_bios, accesses_move_the_bytes_of_their_width)
{
    machine.add(at(1, 2, 3), 0x8086, 0x7000, 0);
    // The value is wider than the access on purpose: 0x1234BEEF must reach the backend as beef,
    // and 0x1A5 below as a5.
    EXPECT_EQ(platform::cfg_write(2, 1, devfn(2, 3), 0x42, 0x1234BEEF).ah, 0);
    EXPECT_EQ(platform::cfg_write(1, 1, devfn(2, 3), 0x40, 0x1A5).ah, 0);
    EXPECT_EQ(calls(), (lines{"wr 2 01:13 42 beef", "wr 1 01:13 40 a5"}));
    // The writes left A5 at 0x40 and EF BE at 0x42, while 0x41 is still zero. Reading the same
    // bytes at three widths checks their order.
    EXPECT_EQ(platform::cfg_read(4, 1, devfn(2, 3), 0x40).value, 0xBEEF00A5u);
    EXPECT_EQ(platform::cfg_read(2, 1, devfn(2, 3), 0x42).value, 0xBEEFu);
    EXPECT_EQ(platform::cfg_read(1, 1, devfn(2, 3), 0x43).value, 0xBEu);
}

TEST_F(generic_bios, absent_function_reads_all_ones_and_drops_writes)
{
    for (const int width : {1, 2, 4}) {
        SCOPED_TRACE(width);
        const platform::bios_read r = platform::cfg_read(width, 0, devfn(9), 0x00);
        // Absence is not an error: status is zero and carry clear, so a caller can tell it only
        // from the all-ones value.
        EXPECT_EQ(r.ah, 0);
        EXPECT_FALSE(r.carry);
        EXPECT_EQ(r.value, platform::width_mask(width));
        const platform::bios_status w = platform::cfg_write(width, 0, devfn(9), 0x00, 0);
        EXPECT_EQ(w.ah, 0);
        EXPECT_FALSE(w.carry);
    }
}

TEST_F(generic_bios, failed_access_reports_a_status)
{
    machine.add(at(0, 4), 0x8086, 0x7000, 0);
    // The function also exists in `config`, so the status below comes from the failure and not
    // from absence.
    machine.failing.insert(at(0, 4));
    platform::trace_capture(true);
    const platform::bios_read r = platform::cfg_read(4, 0, devfn(4), 0x40);
    EXPECT_EQ(r.ah, platform::bad_register_number);
    EXPECT_TRUE(r.carry);
    const platform::bios_status w = platform::cfg_write(1, 0, devfn(4), 0x40, 0x12);
    EXPECT_EQ(w.ah, platform::bad_register_number);
    EXPECT_TRUE(w.carry);
    // The trace splits devfn into device and function, 04.0, where the backend's log has the raw
    // byte. A failed read shows "-" in place of a value, and a write shows the value before its
    // status.
    EXPECT_EQ(platform::trace_take(), (lines{
                                          "cfg rd 4 00:04.0 40 st=87 cf=1 v=-",
                                          "cfg wr 1 00:04.0 40 v=12 st=87 cf=1",
                                      }));
    // Capture is switched on globally and not by the fixture, so it has to be ended here or it
    // would go on into later tests.
    platform::trace_capture(false);
}

TEST_F(generic_bios, an_intercepted_call_reaches_nothing)
{
    machine.add(at(0, 3), 0x8086, 0x7000, 0);
    faults.read_answer = platform::bios_read{platform::func_not_supported, true, 0};
    // 0x41 is misaligned for four bytes yet gets the scripted status, not `bad_register_number`:
    // the fault layer is asked before alignment is checked.
    for (const std::uint8_t where : {0x00, 0x41}) {
        const platform::bios_read r = platform::cfg_read(4, 0, devfn(3), where);
        EXPECT_EQ(r.ah, platform::func_not_supported);
        EXPECT_TRUE(r.carry);
    }
    EXPECT_EQ(calls(), lines{});
    // The ports are no PCI BIOS call.
    platform::port_out32(platform::config_address_port, platform::config_enable_bit | devfn(3) << 8);
    // The read answer is still scripted, but the data port gives the real ID register, device
    // 0x7000 in the high half and vendor 0x8086 in the low.
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0x70008086u);
}

// --- Finds and the installation check --------------------------------------------

struct find_case {
    const char* what;
    // Chooses between `find_class` and `find_device`; the fields of the other search are left zero
    // and not used.
    bool by_class;
    std::uint16_t vendor, device;
    std::uint32_t class_code;
    std::uint16_t index;
    std::uint8_t ah;
    // Compared only when `ah` is zero; the cases that find nothing hold a zero filler.
    pci_address found;
};

TEST_F(generic_bios, finds_count_answering_functions_in_bus_devfn_order)
{
    // Added out of order, so a result in bus and devfn order cannot come from the order of
    // insertion.
    machine.add(at(1, 0), 0x8086, 0x7000, 0x030000);
    machine.add(at(0, 31), 0x8086, 0x7000, 0x060100);
    machine.add(at(0, 3, 1), 0x8086, 0x7010, 0x010180);
    machine.add(at(0, 3), 0x8086, 0x7000, 0x060100);
    machine.add(at(2, 5), 0xFFFF, 0xFFFF, 0xFFFFFF);  // reads as no function
    machine.add(at(0, 4), 0x8086, 0x7000, 0x060100);
    // Has the same IDs and class as device 3 but cannot be read, so it takes up no index: index 1
    // is device 31, not device 4.
    machine.failing.insert(at(0, 4));

    // Of the 0x8086:0x7000 functions, 00:03.0, 00:1f.0 and 01:00.0 answer, giving indexes 0 to 2
    // and nothing at 3. Vendor FFFF is refused outright, with a status of its own, although
    // 02:05.0 holds those very IDs.
    const find_case cases[] = {
        {"first", false, 0x8086, 0x7000, 0, 0, 0, at(0, 3)},
        {"second", false, 0x8086, 0x7000, 0, 1, 0, at(0, 31)},
        {"on the next bus", false, 0x8086, 0x7000, 0, 2, 0, at(1, 0)},
        {"past the last", false, 0x8086, 0x7000, 0, 3, platform::device_not_found, 0},
        {"other device ID", false, 0x8086, 0x7010, 0, 0, 0, at(0, 3, 1)},
        {"unknown device", false, 0x8086, 0x9999, 0, 0, platform::device_not_found, 0},
        {"vendor FFFF", false, 0xFFFF, 0xFFFF, 0, 0, platform::bad_vendor_id, 0},
        {"class", true, 0, 0, 0x060100, 0, 0, at(0, 3)},
        {"class, second", true, 0, 0, 0x060100, 1, 0, at(0, 31)},
        {"class, bits 31:24 ignored", true, 0, 0, 0xFF030000, 0, 0, at(1, 0)},
        {"class with programming interface", true, 0, 0, 0x010180, 0, 0, at(0, 3, 1)},
        {"class of no function", true, 0, 0, 0xFFFFFF, 0, platform::device_not_found, 0},
    };
    // at(1, 0) appears twice and at(7, 0) has no function. Were the duplicate counted, index 3
    // would find it and the "past the last" case would fail.
    const std::vector<pci_address> unordered = {at(2, 5), at(1, 0), at(0, 31), at(0, 4),
                                                at(0, 3, 1), at(0, 3), at(1, 0), at(7, 0)};
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "functions listed by the backend, unordered" : "every address tried");
        if (listed)
            machine.listed = unordered;
        else
            machine.listed.reset();
        for (const find_case& c : cases) {
            SCOPED_TRACE(c.what);
            const platform::bios_find f = c.by_class ? platform::find_class(c.class_code, c.index)
                                                     : platform::find_device(c.vendor, c.device, c.index);
            EXPECT_EQ(f.ah, c.ah);
            EXPECT_EQ(f.carry, c.ah != 0);
            if (c.ah == 0) {
                EXPECT_EQ(f.bus, c.found >> 8);
                EXPECT_EQ(f.devfn, c.found & 0xFF);
            }
        }
        // Also empties the log for the second pass. Searching back from position 0 makes rfind a
        // prefix test.
        for (const std::string& call : calls())
            ASSERT_EQ(call.rfind("rd 4 ", 0), 0u) << "finds only read: " << call;
    }
}

TEST_F(generic_bios, installation_check_reports_the_last_answering_bus)
{
    const platform::bios_present empty = platform::present();
    EXPECT_FALSE(empty.carry);
    EXPECT_EQ(empty.ah, 0);
    EXPECT_EQ(empty.edx, platform::pci_signature);
    // Bit 0 of AL stands for configuration mechanism #1; BH and BL hold the interface version in
    // BCD, here 2.10.
    EXPECT_EQ(empty.al, 0x01);
    EXPECT_EQ(empty.bh, 0x02);
    EXPECT_EQ(empty.bl, 0x10);
    EXPECT_EQ(empty.cl, 0);

    machine.add(at(0, 0), 0x8086, 0x1237, 0x060000);
    machine.add(at(3, 1), 0x8086, 0x7000, 0);
    machine.add(at(9, 0), 0xFFFF, 0xFFFF, 0);  // no function
    // Neither the first entry's bus, 9, nor the last one's, 0, is the answer: bus 9 reads as no
    // function, so the highest answering bus is 3.
    machine.listed = std::vector<pci_address>{at(9, 0), at(3, 1), at(0, 0)};
    EXPECT_EQ(platform::present().cl, 3);
    // No function answers on bus 7, so the backend's own figure wins over the search.
    machine.last_bus = 7;
    EXPECT_EQ(platform::present().cl, 7) << "a last bus the backend knows";
}

// --- Mechanism #1 -------------------------------------------------------------------

TEST_F(generic_bios, data_port_is_served_from_the_latched_address)
{
    using platform::config_address_port;
    using platform::config_data_port;
    machine.add(at(2, 5), 0x8086, 0x7000, 0);
    machine.failing.insert(at(2, 6));
    // Bus in bits 23:16, devfn in 15:8 and register in 7:0: address(2, 5, 0x43) is 0x80022843.
    auto address = [](int bus, int dev, int where) {
        return platform::config_enable_bit | static_cast<std::uint32_t>(bus << 16 | devfn(dev) << 8 | where);
    };

    platform::port_out32(config_address_port, address(2, 5, 0x43));
    // The latch reads back whole, low bits included; they are dropped only when the data port is
    // used, which then reaches 0x40.
    EXPECT_EQ(platform::port_in32(config_address_port), address(2, 5, 0x43));
    platform::port_out32(config_data_port, 0xCAFEF00D);
    EXPECT_EQ(platform::port_in32(config_data_port), 0xCAFEF00Du);
    EXPECT_EQ(calls(), (lines{"wr 4 02:28 40 cafef00d", "rd 4 02:28 40"})) << "bits 1:0 do not count";

    struct port_case {
        const char* what;
        std::uint32_t latch;
        std::uint16_t port;
        std::uint32_t reads;
        // True when both the read and the write get as far as the backend, even if it then reports
        // failure or absence.
        bool reaches;
    };
    // The first and last cases latch the register that holds 0xCAFEF00D, so reading all ones there
    // shows that the access was stopped before the backend.
    const port_case cases[] = {
        {"enable bit clear", address(2, 5, 0x40) & ~platform::config_enable_bit, config_data_port, 0xFFFFFFFF, false},
        {"no function", address(2, 7, 0x40), config_data_port, 0xFFFFFFFF, true},
        {"failed access", address(2, 6, 0x40), config_data_port, 0xFFFFFFFF, true},
        {"another port", address(2, 5, 0x40), 0xCFD, 0xFFFFFFFF, false},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::port_out32(config_address_port, c.latch);
        EXPECT_EQ(platform::port_in32(c.port), c.reads);
        platform::port_out32(c.port, 0x12345678);
        EXPECT_EQ(calls().size(), c.reaches ? 2u : 0u);
    }
    // The first and last cases tried to write 0x12345678 to this register; the old value shows
    // that both writes were dropped.
    platform::port_out32(config_address_port, address(2, 5, 0x40));
    EXPECT_EQ(platform::port_in32(config_data_port), 0xCAFEF00Du) << "nothing written without the enable bit";
}

TEST_F(generic_bios, latch_starts_clear_with_each_backend)
{
    platform::port_out32(platform::config_address_port, 0x80001000);
    byte_backend other;
    platform::install(&other);
    EXPECT_EQ(platform::port_in32(platform::config_address_port), 0u);
    // A zero latch has the enable bit clear, so the data port gives all ones without asking the
    // new backend.
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xFFFFFFFFu);
    EXPECT_EQ(other.calls, lines{});
}

// The fault layer is the one installed with the backend: the one given, or
// else the one the backend brings; it does not stay for the next backend.
TEST_F(generic_bios, fault_layer_comes_with_its_backend)
{
    faults.read_answer = platform::bios_read{platform::func_not_supported, true, 0};
    faults.allow = false;
    byte_backend other;
    scripted_faults brought;
    brought.read_answer = platform::bios_read{0, false, 0x1234};
    other.brings = &brought;  // `machine` brings none
    constexpr std::uint32_t absent = 0xFFFFFFFF;
    struct install_case {
        const char* what;
        byte_backend& b;
        // Tells three calls apart: no second argument, an explicit null, and a layer. An explicit
        // null also keeps out the layer the backend brings.
        std::optional<platform::faults*> given;  // none: `install(b)`
        platform::bios_read reads;
        bool allocates;
    };
    // The order matters: `machine` comes first with `faults` and last with nothing, so the last
    // case shows that the earlier layer did not stay.
    const install_case cases[] = {
        {"given", machine, &faults, {platform::func_not_supported, true, 0}, false},
        {"brought", other, std::nullopt, {0, false, 0x1234}, true},
        {"given over brought", other, &faults, {platform::func_not_supported, true, 0}, false},
        {"none given over brought", other, nullptr, {0, false, absent}, true},
        {"none brought", machine, std::nullopt, {0, false, absent}, true},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.given)
            platform::install(&c.b, *c.given);
        else
            platform::install(&c.b);
        // Neither backend has a function here, so a read that is not intercepted gives all ones
        // with a zero status.
        const platform::bios_read r = platform::cfg_read(4, 0, devfn(3), 0x00);
        EXPECT_EQ(r.ah, c.reads.ah);
        EXPECT_EQ(r.carry, c.reads.carry);
        EXPECT_EQ(r.value, c.reads.value);
        void* p = platform::alloc(1, platform::tag::pci_dev);
        EXPECT_EQ(p != nullptr, c.allocates);
        // In the cases that refuse the allocation `p` is null, so `release` is called with null as
        // well.
        platform::release(p);
    }
}

}  // namespace

namespace {

TEST_F(generic_bios, trace_lines_are_kept_whole)
{
    platform::trace_capture(true);
    // Long enough to show up a trace line cut to a short fixed buffer. The fixture's layer allows
    // the allocation, hence "ok", and the release adds no line of its own.
    const std::string tag(300, 't');
    platform::release(platform::alloc(1, tag.c_str()));
    EXPECT_EQ(platform::trace_take(), (std::vector<std::string>{"alloc " + tag + " ok"}));
    platform::trace_capture(false);
}

}  // namespace
