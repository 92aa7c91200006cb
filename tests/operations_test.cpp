// Operations on one extender: the register values each routine writes and
// their order, what it reads first, its result, and the slot-power path.
#include <cctype>
#include <functional>
#include <memory>

#include <pci>

#include "extender_fake.h"
#include "tunnel_regs.h"

namespace {

using fake::lines;

// The slot-power command: direct-port path in 1.21, PCI BIOS path in 1.20.
const std::string slot_power_write = TVK48R_HAS_DIRECT_PORT ? "io wr 0 " : "wr 0 ";

constexpr std::uint8_t write_failure = 0x87;

class operations : public fake::test {
protected:
    fake::extender ext;
    korvel_unit rec{};

    void SetUp() override
    {
        test::SetUp();
        ext.install(machine);
        rec.bus = 2;
        rec.dev = 7;
    }

    lines accesses() { return fake::register_view(trace()); }

    // The data words for which `fails` (given their number, from 0) is true
    // fail with carry set and status 0x87; everything else as before.
    void fail_data_words(std::function<bool(int)> fails)
    {
        auto inner = machine.on_write;
        auto count = std::make_shared<int>(0);
        machine.on_write = [inner, fails, count](int w, std::uint8_t b, std::uint8_t d, std::uint8_t o,
                                                 std::uint32_t v) {
            const platform::bios_status s = inner(w, b, d, o, v);
            if ((v & 0xF00) == 0x300 && fails((*count)++))
                return platform::bios_status{write_failure, true};
            return s;
        };
    }
};

using operation = std::function<int(korvel_unit*)>;

struct control_case {
    const char* what;
    operation call;
    platform::bios_read status;  // what the status register answers
    lines expected;
    int result;
};

TEST_F(operations, control_register_writes)
{
    const platform::bios_read card = fake::answer(0x000);
    const platform::bios_read good = fake::answer(0x004);
    const control_case cases[] = {
        {"GO LED on", [](korvel_unit* c) { return tvk48r_sgoled(c, 1); }, good, {"wr 0 03"}, 0},
        {"GO LED on, any non-zero low byte", [](korvel_unit* c) { return tvk48r_sgoled(c, 0x1FF); }, good,
         {"wr 0 03"}, 0},
        {"GO LED off", [](korvel_unit* c) { return tvk48r_sgoled(c, 0); }, good, {"wr 0 02"}, 0},
        {"GO LED, 256 counts as off", [](korvel_unit* c) { return tvk48r_sgoled(c, 256); }, good, {"wr 0 02"}, 0},
        {"NOGO LED on", [](korvel_unit* c) { return tvk48r_sngled(c, 1); }, good, {"wr 0 0c"}, 0},
        {"NOGO LED off", [](korvel_unit* c) { return tvk48r_sngled(c, 0); }, good, {"wr 0 08"}, 0},
        {"NOGO LED, 256 counts as off", [](korvel_unit* c) { return tvk48r_sngled(c, 256); }, good, {"wr 0 08"}, 0},
        {"both LEDs off", [](korvel_unit* c) { return tvk48r_sledoff(c); }, good, {"wr 0 0a"}, 0},

        // Power enable: the status register is read first, whatever the state.
        {"power enable on, power good", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); }, good,
         {"rd 1", "wr 0 f0"}, 0},
        {"power enable on, power good among other bits", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); },
         fake::answer(0xFFFFFFF5), {"rd 1", "wr 0 f0"}, 0},
        {"power enable on, power failure", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); },
         fake::answer(0x008), {"rd 1", "wr 0 30"}, 0},
        {"power enable on, power status 00", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); }, card,
         {"rd 1", "wr 0 30"}, 0},
        {"power enable on, power status 11", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); },
         fake::answer(0x00C), {"rd 1", "wr 0 30"}, 0},
        {"power enable on, nothing answers", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); }, fake::absent,
         {"rd 1", "wr 0 30"}, 0},
        {"power enable on, status read fails", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); },
         fake::failed_read(0x87), {"rd 1", "wr 0 30"}, 0},
        {"power enable off", [](korvel_unit* c) { return tvk48r_spwrmode(c, 0); }, good, {"rd 1", "wr 0 20"}, 0},
        {"power enable, 256 counts as off", [](korvel_unit* c) { return tvk48r_spwrmode(c, 256); }, good,
         {"rd 1", "wr 0 20"}, 0},

        // Slot power: on looks at the empty-slot bit first, off does not.
        {"slot power on, card present", [](korvel_unit* c) { return tvk48r_spwr(c, 1); }, card,
         {"rd 1", slot_power_write + "c0"}, 0},
        {"slot power on, card present, other status bits", [](korvel_unit* c) { return tvk48r_spwr(c, 1); },
         fake::answer(0x0FE), {"rd 1", slot_power_write + "c0"}, 0},
        {"slot power on, status read fails", [](korvel_unit* c) { return tvk48r_spwr(c, 1); },
         fake::failed_read(0x87), {"rd 1", slot_power_write + "c0"}, 0},
        {"slot power on refused, slot empty", [](korvel_unit* c) { return tvk48r_spwr(c, 1); }, fake::answer(0x005),
         {"rd 1"}, 10},
        {"slot power on refused, nothing answers", [](korvel_unit* c) { return tvk48r_spwr(c, 1); }, fake::absent,
         {"rd 1"}, 10},
        {"slot power off", [](korvel_unit* c) { return tvk48r_spwr(c, 0); }, fake::answer(0x001),
         {slot_power_write + "80"}, 0},
        {"slot power, 256 counts as off", [](korvel_unit* c) { return tvk48r_spwr(c, 256); }, card,
         {slot_power_write + "80"}, 0},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        ext.regs[tunnel::status_reg] = c.status;
        EXPECT_EQ(c.call(&rec), c.result);
        EXPECT_EQ(accesses(), c.expected);
    }
}

TEST_F(operations, every_access_goes_to_the_tunnel_of_the_records_slot)
{
    tvk48r_spwrmode(&rec, 1);
    tvk48r_sbp(&rec, 0, 1);
    fake::stdout_of([&] { tvk48r_test(&rec); });
    for (const trace_lines::access& a : trace_lines::config_accesses(trace()))
        EXPECT_TRUE(a.slot() == "02:07.0" && a.where == 0x38) << a.line;
}

// Version 1.21 sends the slot-power command through ports 0xCF8/0xCFC, with
// no closing idle word; version 1.20 through the PCI BIOS like every other
// write, and nothing goes to the ports.
TEST_F(operations, slot_power_command_path)
{
    for (const int state : {1, 0}) {
        SCOPED_TRACE(state);
        machine.port_writes.clear();
        EXPECT_EQ(tvk48r_spwr(&rec, state), 0);
        const u32 value = state ? 0xC0 : 0x80;
#if TVK48R_HAS_DIRECT_PORT
        const std::uint32_t address = 0x80023838;  // bus 2, device 7, function 0, offset 0x38
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> words = {
            {address, 0x500}, {address, 0x500}, {address, 0xA00}, {address, 0x300 + value}};
        EXPECT_EQ(machine.port_writes, words);
#else
        EXPECT_TRUE(machine.port_writes.empty());
        const lines t = trace();
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t[t.size() - 2], trace_lines::cfg_write_line(4, "02:07.0", 0x38, 0x300 + value));
        EXPECT_EQ(t.back(), "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0");
#endif
    }
}

struct result_case {
    const char* what;
    operation call;
    std::function<bool(int)> fails;  // which data words fail, by number
    int result;
};

// A write-based routine gives the status of its last data word's write.
TEST_F(operations, write_results)
{
    const auto all = [](int) { return true; };
    const auto number = [](int n) { return std::function<bool(int)>([n](int i) { return i == n; }); };
    const int slot_power_failure = TVK48R_HAS_DIRECT_PORT ? 0 : write_failure;
    const result_case cases[] = {
        {"GO LED", [](korvel_unit* c) { return tvk48r_sgoled(c, 1); }, all, write_failure},
        {"NOGO LED", [](korvel_unit* c) { return tvk48r_sngled(c, 0); }, all, write_failure},
        {"LEDs off", [](korvel_unit* c) { return tvk48r_sledoff(c); }, all, write_failure},
        {"power enable on", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); }, all, write_failure},
        {"power enable off", [](korvel_unit* c) { return tvk48r_spwrmode(c, 0); }, all, write_failure},
        {"slot power on", [](korvel_unit* c) { return tvk48r_spwr(c, 1); }, all, slot_power_failure},
        {"slot power off", [](korvel_unit* c) { return tvk48r_spwr(c, 0); }, all, slot_power_failure},
        {"beep, sounding write fails", [](korvel_unit* c) { return tvk48r_sbp(c, 1, 1); }, number(0), 0},
        {"beep, silencing write fails", [](korvel_unit* c) { return tvk48r_sbp(c, 1, 1); }, number(1),
         write_failure},
        {"double beep, first silencing write fails", [](korvel_unit* c) { return tvk48r_sbp2(c, 1, 1); }, number(1),
         0},
        {"double beep, third write fails", [](korvel_unit* c) { return tvk48r_sbp2(c, 1, 1); }, number(2), 0},
        {"double beep, last write fails", [](korvel_unit* c) { return tvk48r_sbp2(c, 1, 1); }, number(3),
         write_failure},
    };
    const auto plain = machine.on_write;
    for (const result_case& c : cases) {
        SCOPED_TRACE(c.what);
        machine.on_write = plain;
        fail_data_words(c.fails);
        EXPECT_EQ(c.call(&rec), c.result);
    }
}

struct beep_case {
    const char* what;
    operation call;
    lines expected;
};

TEST_F(operations, beeper_writes_and_waits)
{
    const beep_case cases[] = {
        {"single", [](korvel_unit* c) { return tvk48r_sbp(c, 0x1B, 40); }, {"wr 2 3b", "wait 40", "wr 2 2b"}},
        {"frequency select is the low four bits", [](korvel_unit* c) { return tvk48r_sbp(c, 0x10, 5); },
         {"wr 2 30", "wait 5", "wr 2 20"}},
        {"negative frequency", [](korvel_unit* c) { return tvk48r_sbp(c, -1, 5); }, {"wr 2 3f", "wait 5", "wr 2 2f"}},
        {"double", [](korvel_unit* c) { return tvk48r_sbp2(c, 0x25, 7); },
         {"wr 2 35", "wait 7", "wr 2 25", "wait 7", "wr 2 35", "wait 7", "wr 2 25"}},
        {"single, no time", [](korvel_unit* c) { return tvk48r_sbp(c, 8, 0); }, {"wr 2 38", "wr 2 28"}},
        {"double, no time", [](korvel_unit* c) { return tvk48r_sbp2(c, 8, 0); },
         {"wr 2 38", "wr 2 28", "wr 2 38", "wr 2 28"}},
    };
    for (const beep_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(&rec), 0);
        // A time of 0 makes no wait call at all.
        EXPECT_EQ(accesses(), c.expected);
    }
}

struct read_case {
    const char* what;
    operation call;
    int reg;
    platform::bios_read answer;
    int result;
};

// The read-based routines work on the value stored by the read: the 12-bit
// answer, 0xFFF when nothing answers, 0 after a failed read.  They write
// nothing.
TEST_F(operations, status_and_module_register_reads)
{
    const auto card = [](korvel_unit* c) { return tvk48r_checkcard(c); };
    const auto pwr = [](korvel_unit* c) { return static_cast<int>(tvk48r_checkpwr(c)); };
    const auto maddr = [](u8 lpt) {
        return operation([lpt](korvel_unit* c) {
            c->lpt_addr = lpt;
            return tvk48r_checkmaddr(c);
        });
    };
    const int status = tunnel::status_reg;
    const int module = tunnel::module_reg;
    const read_case cases[] = {
        {"card present", card, status, fake::answer(0x0FE), 0},
        {"slot empty", card, status, fake::answer(0x001), 1},
        {"slot empty, upper answer bits set", card, status, fake::answer(0xFFFFF7F1), 1},
        {"card check, nothing answers", card, status, fake::absent, 1},
        {"card check, read fails", card, status, fake::failed_read(0x87), 0},

        {"power status, bit 0 cleared", pwr, status, fake::answer(0x0A5), 0xA4},
        {"power status, bit 1 as read", pwr, status, fake::answer(0x006), 0x06},
        {"power status, low 8 bits only", pwr, status, fake::answer(0x7F3), 0xF2},
        {"power status, nothing answers", pwr, status, fake::absent, 0xFE},
        {"power status, read fails", pwr, status, fake::failed_read(0x87), 0},

        {"module address 1, record 1", maddr(1), module, fake::answer(0x040), 0},
        {"module address 1, record 2", maddr(2), module, fake::answer(0x040), 1},
        {"module address 3, record 3, low bits set", maddr(3), module, fake::answer(0x0FF), 0},
        {"module address from bits 7:6 only", maddr(0), module, fake::answer(0x13F), 0},
        {"module address, nothing answers, record 3", maddr(3), module, fake::absent, 0},
        {"module address, nothing answers, record 0", maddr(0), module, fake::absent, 1},
        {"module address, read fails, record 0", maddr(0), module, fake::failed_read(0x87), 0},
        {"module address, read fails, record 2", maddr(2), module, fake::failed_read(0x87), 1},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        ext.regs[tunnel::status_reg] = fake::answer(0);
        ext.regs[tunnel::module_reg] = fake::answer(0);
        ext.regs[c.reg] = c.answer;
        EXPECT_EQ(c.call(&rec), c.result);
        EXPECT_EQ(accesses(), lines{"rd " + std::to_string(c.reg)});
    }
}

// One line per register, control first, with the stored 12-bit value.
TEST_F(operations, register_dump)
{
    ext.regs[tunnel::control_reg] = fake::answer(0xFFFFF213);
    ext.regs[tunnel::status_reg] = fake::failed_read(0x87);
    ext.regs[tunnel::module_reg] = fake::absent;
    int result = -1;
    const std::string out = fake::stdout_of([&] { result = tvk48r_test(&rec); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(accesses(), (lines{"rd 0", "rd 1", "rd 2"}));

    const std::string tail = "A[0x01] D[0x00000000]\nA[0x02] D[0x00000FFF]\n";
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The control register's line has the same form: A[0x<two hex digits>].
    const std::string first = out.substr(0, out.size() - tail.size());
    ASSERT_EQ(first.size(), 22u) << out;
    EXPECT_EQ(first.substr(0, 4), "A[0x");
    for (const char digit : first.substr(4, 2))
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(digit))) << first;
    EXPECT_EQ(first.substr(6), "] D[0x00000213]\n");
}

TEST_F(operations, without_a_record_nothing_is_accessed)
{
    const std::pair<const char*, operation> cases[] = {
        {"tvk48r_sgoled", [](korvel_unit* c) { return tvk48r_sgoled(c, 1); }},
        {"tvk48r_sngled", [](korvel_unit* c) { return tvk48r_sngled(c, 1); }},
        {"tvk48r_sledoff", [](korvel_unit* c) { return tvk48r_sledoff(c); }},
        {"tvk48r_spwrmode on", [](korvel_unit* c) { return tvk48r_spwrmode(c, 1); }},
        {"tvk48r_spwrmode off", [](korvel_unit* c) { return tvk48r_spwrmode(c, 0); }},
        {"tvk48r_spwr on", [](korvel_unit* c) { return tvk48r_spwr(c, 1); }},
        {"tvk48r_spwr off", [](korvel_unit* c) { return tvk48r_spwr(c, 0); }},
        {"tvk48r_sbp", [](korvel_unit* c) { return tvk48r_sbp(c, 3, 100); }},
        {"tvk48r_sbp2", [](korvel_unit* c) { return tvk48r_sbp2(c, 3, 100); }},
        {"tvk48r_checkcard", [](korvel_unit* c) { return tvk48r_checkcard(c); }},
        {"tvk48r_checkpwr", [](korvel_unit* c) { return static_cast<int>(tvk48r_checkpwr(c)); }},
        {"tvk48r_checkmaddr", [](korvel_unit* c) { return tvk48r_checkmaddr(c); }},
    };
    // An empty slot and a failing machine would change every result but 0.
    ext.regs[tunnel::status_reg] = fake::absent;
    ext.regs[tunnel::module_reg] = fake::absent;
    fail_data_words([](int) { return true; });
    for (const auto& [what, call] : cases) {
        SCOPED_TRACE(what);
        int result = -1;
        EXPECT_EQ(fake::stdout_of([&, call = call] { result = call(nullptr); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(trace(), lines{});
        EXPECT_TRUE(machine.port_writes.empty());
        EXPECT_EQ(machine.waited_ms, 0u);
    }
}

}  // namespace
