// Clock and console keys of this machine (host_console.h).
#include "host_console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace host {

std::uint64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void sleep_ms(std::uint32_t ms)
{
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
    }
    // An absolute deadline: resuming after a signal sleeps only what is left.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

namespace {

constexpr unsigned char esc = 0x1B;
// How long each further byte of a keystroke (an escape sequence, a UTF-8
// character) may take to arrive; an ESC alone for longer is the Escape key.
constexpr int sequence_wait_ms = 30;
// The longest keystroke read; what follows is a keystroke of its own.  With
// the wait above it bounds the time spent on one keystroke.
constexpr std::size_t max_keystroke = 16;

// --- The terminal on the exit and signal paths --------------------------
//
// Everything here is used by signal handlers: flags of sig_atomic_t, and only
// async-signal-safe calls (tcsetattr, tcgetpgrp, getpgrp, sigaction,
// sigprocmask, raise).

struct held_terminal {
    int fd = -1;
    termios saved{};  // the mode it had, given back
    termios ours{};   // the console's mode
    volatile std::sig_atomic_t held = 0;     // a console holds it
    volatile std::sig_atomic_t ours_set = 0;  // our mode is in force now
};
held_terminal term;

// Signals handled: those whose default action ends the process (all but
// SIGKILL) and those that stop it (all but SIGSTOP), and SIGCONT.
volatile std::sig_atomic_t installed[NSIG];

bool in_foreground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

// In the background the terminal is another program's, with its mode: it
// is left alone.
void give_back()
{
    if (term.ours_set) {
        if (in_foreground(term.fd))
            ::tcsetattr(term.fd, TCSANOW, &term.saved);
        term.ours_set = 0;
    }
}

// Sets the console's mode again, where it still holds the terminal and the
// process is in its foreground.
void take_again()
{
    if (!term.held)
        return;
    if (in_foreground(term.fd)) {
        term.ours_set = 1;  // before the change: a signal in between gives the saved mode back
        ::tcsetattr(term.fd, TCSANOW, &term.ours);
    } else {
        term.ours_set = 0;
    }
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // no other of ours runs inside a handler
    ::sigaction(sig, &action, nullptr);
}

// Gives the terminal back, then lets the signal take its default action, so
// that the process ends by the signal.
extern "C" void on_ending_signal(int sig)
{
    give_back();
    set_action(sig, SIG_DFL);
    installed[sig] = 0;
    ::raise(sig);  // blocked here: delivered when the handler returns
}

// Gives the terminal back and stops; once continued, takes it again.
extern "C" void on_stop_signal(int sig)
{
    const int saved_errno = errno;
    give_back();
    set_action(sig, SIG_DFL);
    sigset_t just{};
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);  // stops here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &just, nullptr);
    set_action(sig, on_stop_signal);
    take_again();
    errno = saved_errno;
}

// Continued after a stop that could not be caught (SIGSTOP), during which a
// shell may have given the terminal its own mode.
extern "C" void on_continue(int)
{
    const int saved_errno = errno;
    take_again();
    errno = saved_errno;
}

void (*handler_for(int sig))(int)
{
    switch (sig) {
    case SIGKILL: case SIGSTOP: return nullptr;
    case SIGTSTP: case SIGTTIN: case SIGTTOU: return on_stop_signal;
    case SIGCONT: return on_continue;
    case SIGCHLD: case SIGURG: case SIGWINCH: return nullptr;  // ignored by default
    default: return on_ending_signal;
    }
}

// Installs ours only where the signal has its default action: an ignored
// signal ends nothing, and a handler of the program's own is its business.
void install_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        const auto handler = handler_for(sig);
        struct sigaction now{};
        if (!handler || ::sigaction(sig, nullptr, &now) != 0)
            continue;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
            continue;
        set_action(sig, handler);
        installed[sig] = 1;
    }
}

void remove_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (installed[sig]) {
            set_action(sig, SIG_DFL);
            installed[sig] = 0;
        }
}

void give_back_at_exit() { give_back(); }

// --- Keystrokes ---------------------------------------------------------

// Unicode code points of the PC's character set (code page 437), 0x80 to 0xFF.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The character code a PC gives for a character: its code page 437 code, or
// '?' for a character that the PC's set does not have.
int pc_character(char32_t cp)
{
    if (cp < 0x80)
        return static_cast<int>(cp);
    for (int i = 0; i < 128; ++i)
        if (cp437_high[i] == cp)
            return 0x80 + i;
    return '?';
}

// Scan code of Alt with a letter, digit, '-' or '=', as a PC's BIOS gives it
// after a 0; 0 for another key.
int alt_scan(unsigned char c)
{
    constexpr char rows[][11] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    constexpr int row_start[] = {0x10, 0x1E, 0x2C};
    if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c - 'A' + 'a');
    for (int r = 0; r < 3; ++r)
        for (int i = 0; rows[r][i]; ++i)
            if (rows[r][i] == c)
                return row_start[r] + i;
    if (c >= '1' && c <= '9')
        return 0x78 + (c - '1');
    switch (c) {
    case '0': return 0x81;
    case '-': return 0x82;
    case '=': return 0x83;
    default: return 0;
    }
}

// Scan code of the key that an escape sequence with final byte `final` and
// first parameter `first` names; 0 for a key the table does not know.
int sequence_scan(unsigned char final, int first)
{
    switch (final) {
    case 'A': return scan::up;
    case 'B': return scan::down;
    case 'C': return scan::right;
    case 'D': return scan::left;
    case 'H': return scan::home;
    case 'F': return scan::end;
    case 'P': case 'Q': case 'R': case 'S': return scan::f1 + (final - 'P');
    case '~': break;
    default: return 0;
    }
    switch (first) {
    case 1: case 7: return scan::home;
    case 2: return scan::insert;
    case 3: return scan::del;
    case 4: case 8: return scan::end;
    case 5: return scan::page_up;
    case 6: return scan::page_down;
    case 11: case 12: case 13: case 14: case 15: return scan::f1 + (first - 11);
    case 17: case 18: case 19: case 20: case 21: return scan::f1 + 5 + (first - 17);
    case 23: return scan::f11;
    case 24: return scan::f12;
    default: return 0;
    }
}

// Length of the UTF-8 character that `lead` begins, 0 when it begins none.
std::size_t utf8_length(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether `c` may follow `lead` as the character's second byte (no overlong
// form, no surrogate, nothing above U+10FFFF).
bool utf8_second(unsigned char lead, unsigned char c)
{
    switch (lead) {
    case 0xE0: return c >= 0xA0 && c <= 0xBF;
    case 0xED: return c >= 0x80 && c <= 0x9F;
    case 0xF0: return c >= 0x90 && c <= 0xBF;
    case 0xF4: return c >= 0x80 && c <= 0x8F;
    default: return c >= 0x80 && c <= 0xBF;
    }
}

}  // namespace

console::console(int fd) : fd_(fd)
{
    tty_ = ::isatty(fd) == 1;
    if (!tty_ || term.held || !in_foreground(fd))
        return;
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
        return;
    term.fd = fd;
    term.saved = mode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // Enter gives 13, as on a PC
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    term.ours = mode;
    static bool registered = false;
    if (!registered)
        registered = std::atexit(give_back_at_exit) == 0;
    term.held = 1;
    install_handlers();
    take_again();
    if (!term.ours_set) {
        term.held = 0;
        remove_handlers();
        return;
    }
    held_ = true;
}

console::~console() { restore(); }

void console::restore()
{
    if (!held_)
        return;
    held_ = false;
    term.held = 0;
    give_back();
    remove_handlers();
}

bool console::foreground() const { return in_foreground(fd_); }

// Takes at most one byte, waiting up to `timeout_ms` (-1: for ever) for it:
// what is not taken stays for whoever reads the input next.
void console::fill(int timeout_ms)
{
    if (ended_)
        return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return;
    char c = 0;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n == 1)
        raw_ += c;
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        ended_ = true;
}

bool console::more(std::size_t n)
{
    while (raw_.size() < n) {
        const std::size_t had = raw_.size();
        fill(sequence_wait_ms);
        if (raw_.size() == had)
            return false;
    }
    return true;
}

unsigned char console::at(std::size_t i) const { return static_cast<unsigned char>(raw_[i]); }

void console::take(std::size_t length, int code, int second)
{
    raw_.erase(0, length);
    keys_.push_back(code);
    if (second >= 0)
        keys_.push_back(second);
}

void console::take_character()
{
    const unsigned char lead = at(0);
    const std::size_t length = utf8_length(lead);
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!more(i + 1) || !(i == 1 ? utf8_second(lead, at(1)) : (at(i) & 0xC0) == 0x80)) {
            take(1, lead);  // no character: the byte alone, as it is
            return;
        }
        cp = (cp << 6) | (at(i) & 0x3F);
    }
    if (length == 0) {
        take(1, lead);
        return;
    }
    take(length, pc_character(cp));
}

void console::take_escape()
{
    if (!more(2) || at(1) == esc || at(1) >= 0x80) {
        take(1, esc);  // the Escape key; what follows is a keystroke of its own
        return;
    }
    const unsigned char second = at(1);
    if (second != '[' && second != 'O') {
        take(2, 0, alt_scan(second));  // Alt with a key; 0 0 for one without a scan code here
        return;
    }
    if (!more(3)) {
        take(2, 0, second == 'O' ? alt_scan(second) : 0);
        return;
    }
    if (second == '[' && at(2) == '[') {  // Linux console: F1 to F5 as ESC [ [ A to E
        if (!more(4)) {
            take(3, 0, 0);
            return;
        }
        take(4, 0, at(3) >= 'A' && at(3) <= 'E' ? scan::f1 + (at(3) - 'A') : 0);
        return;
    }
    // Parameter and intermediate bytes (0x20 to 0x3F), then a final byte
    // (0x40 to 0x7E).  A sequence cut short or too long is one keystroke of
    // the bytes read so far: a key the table does not know.
    int first = 0;
    bool in_first = true;
    for (std::size_t i = 2;; ++i) {
        if (i == max_keystroke || !more(i + 1)) {
            take(i, 0, 0);
            return;
        }
        const unsigned char c = at(i);
        if (c >= '0' && c <= '9') {
            if (in_first && first < 1000)
                first = first * 10 + (c - '0');
        } else if (c >= 0x20 && c <= 0x3F) {
            in_first = false;  // ';' and what follows: modifiers, not kept
        } else if (c >= 0x40 && c <= 0x7E) {
            take(i + 1, 0, sequence_scan(c, first));
            return;
        } else {
            take(i, 0, 0);
            return;
        }
    }
}

// Turns the bytes read into keys, one keystroke at a time.
void console::decode()
{
    while (!raw_.empty()) {
        const unsigned char c = at(0);
        if (!tty_)
            take(1, c);
        else if (c == esc)
            take_escape();
        else if (c >= 0x80)
            take_character();
        else
            take(1, c == 0x7F ? 0x08 : c);
    }
}

bool console::key_hit()
{
    if (keys_.empty() && !(tty_ && !foreground())) {
        fill(0);
        decode();
    }
    return !keys_.empty();
}

int console::key_read()
{
    while (keys_.empty()) {
        if (ended_ || (tty_ && !foreground()))
            return -1;
        fill(-1);
        decode();
    }
    const int key = keys_.front();
    keys_.pop_front();
    return key;
}

}  // namespace host
