// This machine's console keys and clock: keys typed on a pseudo-terminal and
// piped input, the terminal mode on every way out, the wait's length.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_console.h"
#include "pty_session.h"

namespace {

// A pipe from a child back to the test.
struct channel {
    int fd[2] = {-1, -1};
    channel()
    {
        if (::pipe(fd) != 0)
            std::abort();
    }
    ~channel()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void send(int v) const
    {
        if (::write(fd[1], &v, sizeof v) != sizeof v)
            std::abort();
    }
    // The next value, or -999 when none comes within `timeout_ms`.
    int receive(int timeout_ms = 5000) const
    {
        pollfd p{fd[0], POLLIN, 0};
        int v = -999;
        if (::poll(&p, 1, timeout_ms) == 1 && ::read(fd[0], &v, sizeof v) != sizeof v)
            v = -999;
        return v;
    }
};

constexpr int ready = 1000;
constexpr tcflag_t changed_lflags = ICANON | ECHO;

// --- Terminal -----------------------------------------------------------

struct key_case {
    const char* name;
    std::string typed;
    std::vector<int> keys;
};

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
    term.type(".");
    std::vector<int> got;
    for (int k; (k = out.receive()) != ready && k != -999;)
        got.push_back(k);
    EXPECT_EQ(got, c.keys);
    const int status = term.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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
                    key_case{"alt_x", "\x1bx", {0x1B, 'x'}},
                    key_case{"unknown_sequence_dropped", "\x1b[99~z", {'z'}},
                    key_case{"two_keys", "\x1b[Bn", {0, host::scan::down, 'n'}}),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

TEST(TerminalConsole, TestTakesNothingAndSecondCodeWaits)
{
    channel out;
    pty::session term;
    term.start([&] {
        host::console con;
        out.send(con.key_hit());
        out.send(ready);
        while (!con.key_hit())
            host::sleep_ms(5);
        out.send(con.key_hit());  // still there
        out.send(con.key_read());
        out.send(con.key_hit());  // the second code waits
        out.send(con.key_read());
        out.send(con.key_hit());
        return 0;
    });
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
        out.send(static_cast<int>(now.c_lflag & changed_lflags));
        out.send(ready);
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
    bool by_exit;
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class TerminalRestored : public testing::TestWithParam<ending> {};

TEST_P(TerminalRestored, OnEveryWayOut)
{
    const ending& e = GetParam();
    channel out;
    pty::session term;
    ASSERT_NE(term.initial().c_lflag & changed_lflags, 0u);
    term.start([&] {
        auto* con = new host::console;  // left to the exit path when the program exits
        out.send(ready);
        if (e.signal != 0)
            for (;;)
                ::pause();
        con->key_read();
        if (e.by_exit)
            std::exit(3);
        delete con;
        return 3;
    });
    ASSERT_EQ(out.receive(), ready);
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
    EXPECT_TRUE(term.restored());
}

INSTANTIATE_TEST_SUITE_P(Endings, TerminalRestored,
                         testing::Values(ending{"console_destroyed", 0, false}, ending{"exit", 0, true},
                                         ending{"sigterm", SIGTERM, false}, ending{"sigint", SIGINT, false},
                                         ending{"sighup", SIGHUP, false}),
                         [](const testing::TestParamInfo<ending>& info) { return std::string(info.param.name); });

// --- Other input --------------------------------------------------------

TEST(PipedKeys, BytesAsKeysAndEndOfInputIsNoKey)
{
    channel in;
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
    in.fd[1] = -1;
    EXPECT_FALSE(con.key_hit());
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
    char next = 0;
    ASSERT_EQ(::read(in.fd[0], &next, 1), 1);
    EXPECT_EQ(next, 'q');
}

// --- Clock --------------------------------------------------------------

extern "C" void count_alarm(int) {}

TEST(Clock, SleepResumesAfterSignals)
{
    struct sigaction on{}, old{};
    on.sa_handler = count_alarm;
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &on, &old), 0);
    itimerval every_5ms{{0, 5000}, {0, 5000}}, off{};
    ::setitimer(ITIMER_REAL, &every_5ms, nullptr);
    const std::uint64_t from = host::monotonic_ms();
    host::sleep_ms(120);
    const std::uint64_t slept = host::monotonic_ms() - from;
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, 120u);
}

}  // namespace
