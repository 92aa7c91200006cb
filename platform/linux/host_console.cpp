// Clock and console keys of this machine (host_console.h).
#include "host_console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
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

constexpr char esc = 0x1B;
// How long the rest of an escape sequence may take to arrive after its ESC;
// an ESC alone for longer is the Escape key.
constexpr int sequence_wait_ms = 30;

// The terminal whose mode a console changed, for the exit and signal paths.
struct held_terminal {
    int fd = -1;
    termios saved{};
    volatile std::sig_atomic_t active = 0;
};
held_terminal term;

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};
struct sigaction previous[std::size(ending_signals)];
bool installed[std::size(ending_signals)];

void give_back()
{
    if (term.active) {
        ::tcsetattr(term.fd, TCSANOW, &term.saved);
        term.active = 0;
    }
}

// Restores the terminal, then lets the signal do what it did before.
extern "C" void on_ending_signal(int sig)
{
    const int saved_errno = errno;
    give_back();
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        if (ending_signals[i] == sig && installed[i]) {
            ::sigaction(sig, &previous[i], nullptr);
            installed[i] = false;
        }
    ::raise(sig);  // delivered when the handler returns
    errno = saved_errno;
}

void install_handlers()
{
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
        struct sigaction now{};
        ::sigaction(ending_signals[i], nullptr, &now);
        if (now.sa_handler == SIG_IGN)
            continue;  // an ignored signal ends nothing
        struct sigaction ours{};
        ours.sa_handler = on_ending_signal;
        sigemptyset(&ours.sa_mask);
        installed[i] = ::sigaction(ending_signals[i], &ours, &previous[i]) == 0;
    }
}

void remove_handlers()
{
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        if (installed[i]) {
            ::sigaction(ending_signals[i], &previous[i], nullptr);
            installed[i] = false;
        }
}

void give_back_at_exit() { give_back(); }

// Scan code of the key that an escape sequence names, 0 for a sequence of
// another key; `length` receives the sequence's length, 0 when `raw` holds
// only its beginning.  `raw` starts with ESC and a '[' or 'O'.
int decode_sequence(const std::string& raw, std::size_t& length)
{
    length = 0;
    if (raw.size() < 3)
        return 0;
    if (raw[1] == '[' && raw[2] == '[') {  // Linux console: F1 to F5 as ESC [ [ A to E
        if (raw.size() < 4)
            return 0;
        length = 4;
        return raw[3] >= 'A' && raw[3] <= 'E' ? scan::f1 + (raw[3] - 'A') : 0;
    }
    std::size_t i = 2;
    int first = 0;  // first parameter
    bool in_first = true;
    for (;; ++i) {
        if (i == raw.size())
            return 0;
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= '0' && c <= '9') {
            if (in_first && first < 1000)
                first = first * 10 + (c - '0');
        } else if (c >= 0x20 && c <= 0x3F) {
            in_first = false;  // ';' and what follows: modifiers, not kept
        } else {
            break;
        }
    }
    length = i + 1;
    switch (raw[i]) {
    case 'A': return scan::up;
    case 'B': return scan::down;
    case 'C': return scan::right;
    case 'D': return scan::left;
    case 'H': return scan::home;
    case 'F': return scan::end;
    case 'P': case 'Q': case 'R': case 'S': return scan::f1 + (raw[i] - 'P');
    case '~':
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
    default: return 0;
    }
}

}  // namespace

console::console(int fd) : fd_(fd)
{
    tty_ = ::isatty(fd) == 1;
    if (!tty_ || term.active || !foreground())
        return;
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
        return;
    term.fd = fd;
    term.saved = mode;
    install_handlers();
    static bool registered = false;
    if (!registered)
        registered = std::atexit(give_back_at_exit) == 0;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // Enter gives 13, as on a PC
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    term.active = 1;  // before the change: a signal in between restores the saved mode, harmlessly
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
        term.active = 0;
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
    give_back();
    remove_handlers();
}

bool console::foreground() const { return ::tcgetpgrp(fd_) == ::getpgrp(); }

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

void console::decode()
{
    while (!raw_.empty()) {
        if (!tty_) {
            keys_.push_back(static_cast<unsigned char>(raw_[0]));
            raw_.erase(0, 1);
            continue;
        }
        if (raw_[0] != esc) {
            const unsigned char c = static_cast<unsigned char>(raw_[0]);
            keys_.push_back(c == 0x7F ? 0x08 : c);
            raw_.erase(0, 1);
            continue;
        }
        if (raw_.size() < 2 && !ended_) {
            fill(sequence_wait_ms);
            if (raw_.size() < 2) {  // nothing followed: the Escape key
                keys_.push_back(esc);
                raw_.erase(0, 1);
            }
            continue;
        }
        if (raw_.size() < 2 || (raw_[1] != '[' && raw_[1] != 'O')) {
            keys_.push_back(esc);  // Escape, then the next byte as a key of its own
            raw_.erase(0, 1);
            continue;
        }
        std::size_t length = 0;
        const int code = decode_sequence(raw_, length);
        if (length == 0) {
            const std::size_t had = raw_.size();
            fill(sequence_wait_ms);
            if (raw_.size() == had) {  // cut short: its bytes as keys
                keys_.push_back(esc);
                raw_.erase(0, 1);
            }
            continue;
        }
        raw_.erase(0, length);
        if (code != 0) {
            keys_.push_back(0);
            keys_.push_back(code);
        }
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
