// This machine's console keys and clock: keys typed on a pseudo-terminal and
// piped input, the terminal mode on every way out, the wait's length.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_console.h"
#include "pty_session.h"

namespace {

using pty::channel;

// Sent as a mark, not a key: the codes sent here are single bytes or scan codes, so 1000 cannot be
// mistaken for one.
constexpr int ready = 1000;
// The two local modes that the tests watch: line editing and echo. A test of the mode masks with
// both, so 0 means that neither is on.
constexpr tcflag_t changed_lflags = ICANON | ECHO;

// --- Terminal -----------------------------------------------------------

struct key_case {
    // Also the suffix of the generated test's name, so it must be unique in the table and hold
    // just letters, digits and underscores.
    const char* name;
    // Built from a literal, so it would end at a NUL byte. It must not hold a '.', which the child
    // takes as the end of the case.
    std::string typed;
    // A key without a character takes two entries, a 0 and then its scan code, since each key_read
    // gives one code.
    std::vector<int> keys;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages instead
// of the object's raw bytes.
void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class TerminalKeys : public testing::TestWithParam<key_case> {};

// The keys the console gives for what is typed, read up to a '.' typed
// after it.
TEST_P(TerminalKeys, GivesPcKeyCodes)
{
    const key_case& c = GetParam();
    channel out;
    pty::session term;
    term.start([&] {
        // Made before the mark is sent, so the parent types into a terminal whose mode has already
        // changed. Typing earlier would leave the bytes to the line editing of the initial mode.
        host::console con;
        out.send(ready);
        for (int k; (k = con.key_read()) != '.';)
            out.send(k);
        out.send(ready);
        return 0;
    });
    ASSERT_EQ(out.receive(), ready);
    term.type(c.typed);
    ::usleep(150'000);  // longer than an Escape key's wait
    // Sent without the pause, the '.' could join an Escape before it and be taken as Alt with a
    // key, as in alt_x; the child would then miss its end.
    term.type(".");
    std::vector<int> got;
    // Leaves at the child's second mark, or at -999, which is no key code either, so that a child
    // that fails does not keep the loop running.
    for (int k; (k = out.receive()) != ready && k != -999;)
        got.push_back(k);
    EXPECT_EQ(got, c.keys);
    const int status = term.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Scan codes after the 0 of Alt with a key, as a PC's BIOS gives them.
constexpr int alt_q = 0x10, alt_x = 0x2D, alt_1 = 0x78, alt_o = 0x18;

// Traced examples: "\x1b[15~" is F5, so 0 and f1 + 4. The cut sequence is ESC, '[' and twenty
// '1's: 16 bytes hold the first two and fourteen '1's and give 0, 0; the six '1's left and the '~'
// come as plain keys. Malformed UTF-8 comes through byte by byte, while a valid character outside
// the PC set gives one '?'. The literal of alt_1 is split because "\x1b1" would read as one longer
// hex escape.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKeys,
    testing::Values(key_case{"letters", "aQ", {'a', 'Q'}},
                    key_case{"enter", "\r", {13}},
                    key_case{"backspace", "\x7f", {8}},
                    key_case{"up", "\x1b[A", {0, host::scan::up}},
                    key_case{"left_application_mode", "\x1bOD", {0, host::scan::left}},
                    key_case{"f1_ss3", "\x1bOP", {0, host::scan::f1}},
                    key_case{"f1_linux_console", "\x1b[[A", {0, host::scan::f1}},
                    key_case{"f5", "\x1b[15~", {0, host::scan::f1 + 4}},
                    key_case{"f10", "\x1b[21~", {0, host::scan::f1 + 9}},
                    key_case{"f12", "\x1b[24~", {0, host::scan::f12}},
                    key_case{"delete", "\x1b[3~", {0, host::scan::del}},
                    key_case{"ctrl_right", "\x1b[1;5C", {0, host::scan::right}},
                    key_case{"escape_alone", "\x1b", {0x1B}},
                    key_case{"escape_twice", "\x1b\x1b", {0x1B, 0x1B}},
                    key_case{"alt_x", "\x1bx", {0, alt_x}},
                    key_case{"alt_q", "\x1bq", {0, alt_q}},
                    key_case{"alt_shift_q", "\x1bQ", {0, alt_q}},
                    key_case{"alt_1", "\x1b" "1", {0, alt_1}},
                    key_case{"alt_o", "\x1bO", {0, alt_o}},
                    key_case{"alt_without_scan_code", "\x1b\r", {0, 0}},
                    key_case{"alt_bracket", "\x1b[", {0, 0}},
                    key_case{"unknown_sequence", "\x1b[25~", {0, 0}},
                    key_case{"unknown_sequence_then_key", "\x1b[99~z", {0, 0, 'z'}},
                    key_case{"sequence_cut_at_16_bytes", "\x1b[11111111111111111111~",
                             {0, 0, '1', '1', '1', '1', '1', '1', '~'}},
                    key_case{"two_keys", "\x1b[Bn", {0, host::scan::down, 'n'}},
                    key_case{"utf8_two_bytes", "\xc3\xa9", {0x82}},        // é, code page 437
                    key_case{"utf8_three_bytes", "\xe2\x96\x91", {0xB0}},  // light shade
                    key_case{"utf8_not_in_pc_set", "\xe2\x82\xac", {'?'}},  // euro sign
                    key_case{"utf8_four_bytes", "\xf0\x9f\x98\x80", {'?'}},
                    key_case{"utf8_then_key", "\xc3\xa9q", {0x82, 'q'}},
                    key_case{"utf8_cut_short", "\xc3z", {0xC3, 'z'}},
                    key_case{"utf8_overlong", "\xe0\x80\x80", {0xE0, 0x80, 0x80}},
                    key_case{"lone_continuation_byte", "\xa9", {0xA9}}),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

TEST(TerminalConsole, TestTakesNothingAndSecondCodeWaits)
{
    channel out;
    pty::session term;
    term.start([&] {
        host::console con;
        // Nothing is typed before the mark, so this must return 0 at once instead of waiting for a
        // key.
        out.send(con.key_hit());
        out.send(ready);
        while (!con.key_hit())
            host::sleep_ms(5);
        out.send(con.key_hit());  // still there
        out.send(con.key_read());
        // The whole sequence has left the terminal by now, so this can be true only if the console
        // itself keeps the scan code and key_hit looks there too.
        out.send(con.key_hit());  // the second code waits
        out.send(con.key_read());
        out.send(con.key_hit());
        return 0;
    });
    // The child's sends in order: 0, the mark, 1, 0, 1, the scan code, 0. Each receive takes the
    // next one, so a send added above needs its receive at the same place here.
    EXPECT_EQ(out.receive(), 0);
    ASSERT_EQ(out.receive(), ready);
    term.type("\x1b[19~");  // F8
    EXPECT_EQ(out.receive(), 1);
    EXPECT_EQ(out.receive(), 0);
    EXPECT_EQ(out.receive(), 1);
    EXPECT_EQ(out.receive(), host::scan::f1 + 7);
    EXPECT_EQ(out.receive(), 0);
    term.wait();
}

TEST(TerminalConsole, NoEchoAndNoLineEditingWhileHeld)
{
    channel out;
    pty::session term;
    term.start([&] {
        host::console con;
        out.send(con.holds_terminal());
        termios now{};
        ::tcgetattr(0, &now);
        // Sent as a number and checked in the parent: 0 says that both bits are off while the
        // console exists.
        out.send(static_cast<int>(now.c_lflag & changed_lflags));
        out.send(ready);
        // With line editing on, this would not return for the 'k' alone, as the terminal would
        // hold it back until a line end.
        out.send(con.key_read());  // one key, without a line end
        return 0;
    });
    EXPECT_EQ(out.receive(), 1);
    EXPECT_EQ(out.receive(), 0);
    ASSERT_EQ(out.receive(), ready);
    term.type("k");
    EXPECT_EQ(out.receive(), 'k');
    EXPECT_EQ(term.screen(100), "");  // not echoed
    term.wait();
}

// How the program holding the console ends.
struct ending {
    const char* name;
    int signal;  // 0: the program returns or exits
    // Looked at only when signal is 0: true leaves through std::exit, false deletes the console
    // and returns.
    bool by_exit;
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class TerminalRestored : public testing::TestWithParam<ending> {};

TEST_P(TerminalRestored, OnEveryWayOut)
{
    const ending& e = GetParam();
    channel out;
    pty::session term;
    // A terminal that started with both modes off would make the check for restoration pass
    // without showing anything.
    ASSERT_NE(term.initial().c_lflag & changed_lflags, 0u);
    term.start([&] {
        if (e.signal != 0) {
            ::signal(e.signal, SIG_DFL);  // as in a program of its own (a sanitizer may catch some)
            // Some of the signals, such as SIGQUIT and SIGSEGV, dump core by default; the limit
            // keeps the test from leaving core files.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
        }
        auto* con = new host::console;  // left to the exit path when the program exits
        out.send(ready);
        if (e.signal != 0)
            for (;;)
                ::pause();
        con->key_read();
        if (e.by_exit)
            std::exit(3);
        // Reached only by console_destroyed. Both ways without a signal end with status 3, which a
        // child that merely returns 0 would not give.
        delete con;
        return 3;
    });
    ASSERT_EQ(out.receive(), ready);
    // The counterpart of the last check: the mode must differ while the console is held, or
    // "restored" would prove nothing.
    EXPECT_FALSE(term.restored());
    if (e.signal != 0)
        term.signal(e.signal);
    else
        term.type("x");
    const int status = term.wait();
    if (e.signal != 0)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << status;
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // Looked at after the wait, when the child is gone, so whatever put the mode back ran before
    // the process ended.
    EXPECT_TRUE(term.restored());
}

// Every signal whose default action ends a process, as delivered by kill.
INSTANTIATE_TEST_SUITE_P(
    Endings, TerminalRestored,
    testing::Values(ending{"console_destroyed", 0, false}, ending{"exit", 0, true}, ending{"sighup", SIGHUP, false},
                    ending{"sigint", SIGINT, false}, ending{"sigquit", SIGQUIT, false},
                    ending{"sigill", SIGILL, false}, ending{"sigtrap", SIGTRAP, false},
                    ending{"sigabrt", SIGABRT, false}, ending{"sigbus", SIGBUS, false},
                    ending{"sigfpe", SIGFPE, false}, ending{"sigusr1", SIGUSR1, false},
                    ending{"sigsegv", SIGSEGV, false}, ending{"sigusr2", SIGUSR2, false},
                    ending{"sigpipe", SIGPIPE, false}, ending{"sigalrm", SIGALRM, false},
                    ending{"sigterm", SIGTERM, false}, ending{"sigxcpu", SIGXCPU, false},
                    ending{"sigxfsz", SIGXFSZ, false}, ending{"sigvtalrm", SIGVTALRM, false},
                    ending{"sigprof", SIGPROF, false}, ending{"sigio", SIGIO, false},
                    ending{"sigpwr", SIGPWR, false}, ending{"sigsys", SIGSYS, false},
                    ending{"sigrtmax", SIGRTMAX, false}),
    [](const testing::TestParamInfo<ending>& info) { return std::string(info.param.name); });

// --- Other input --------------------------------------------------------

TEST(PipedKeys, BytesAsKeysAndEndOfInputIsNoKey)
{
    channel in;
    // Six bytes that must give six codes. On a terminal the middle three would become 0 and the
    // scan code of Up, and 0x7F would become 8; piped input gets no such translation.
    const std::string bytes = "y\x1b[A\r\x7f";
    ASSERT_EQ(::write(in.fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    host::console con(in.fd[0]);
    EXPECT_FALSE(con.holds_terminal());
    std::vector<int> got;
    while (con.key_hit())
        got.push_back(con.key_read());
    EXPECT_EQ(got, (std::vector<int>{'y', 0x1B, '[', 'A', '\r', 0x7F}));
    EXPECT_FALSE(con.key_hit());  // nothing yet, the writer is still there
    ::close(in.fd[1]);
    // Forgets the closed descriptor, so that its number is not used again through the channel.
    in.fd[1] = -1;
    EXPECT_FALSE(con.key_hit());
    // At the end of input key_hit stays false, as it does when nothing has come yet; only
    // key_read's -1 tells the two apart.
    EXPECT_EQ(con.key_read(), -1);
}

TEST(PipedKeys, KeysNotReadStayForTheNextReader)
{
    channel in;
    ASSERT_EQ(::write(in.fd[1], "yq", 2), 2);
    {
        host::console con(in.fd[0]);
        ASSERT_TRUE(con.key_hit());
        EXPECT_EQ(con.key_read(), 'y');
    }
    // Read straight from the descriptor after the console is gone. A console that read ahead would
    // have taken the 'q' with it.
    char next = 0;
    ASSERT_EQ(::read(in.fd[0], &next, 1), 1);
    EXPECT_EQ(next, 'q');
}

// --- Clock --------------------------------------------------------------

extern "C" void count_alarm(int) {}

TEST(Clock, SleepResumesAfterSignals)
{
    struct sigaction on{}, old{};
    // The handler need do nothing: its being there makes the alarm interrupt a sleep, where the
    // default action would end the process.
    on.sa_handler = count_alarm;
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &on, &old), 0);
    // First after 5 ms and then every 5 ms, so about 24 alarms fall into a sleep of 120 ms. The
    // timer is stopped before the old action returns, as a late alarm could otherwise end the
    // test.
    itimerval every_5ms{{0, 5000}, {0, 5000}}, off{};
    ::setitimer(ITIMER_REAL, &every_5ms, nullptr);
    const std::uint64_t from = host::monotonic_ms();
    host::sleep_ms(120);
    const std::uint64_t slept = host::monotonic_ms() - from;
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    // Only a lower bound, since a loaded machine may wake the sleeper late. A sleep given up at
    // the first alarm would show about 5.
    EXPECT_GE(slept, 120u);
}

}  // namespace
