// This machine's clock and console keys, as a PC's BIOS gives them to a DOS
// program: a millisecond wait, a key test and a key read without echo.
#ifndef TVK48R_HOST_CONSOLE_H
#define TVK48R_HOST_CONSOLE_H

#include <cstdint>
#include <deque>
#include <string>

#include "scan_codes.h"

namespace host {

// Milliseconds on the monotonic clock since an arbitrary start.
std::uint64_t monotonic_ms();

// Waits `ms` milliseconds on the monotonic clock; a signal that interrupts
// the wait does not shorten it.
void sleep_ms(std::uint32_t ms);

// The PC keyboard scan codes (scan_codes.h), as host::scan too.
namespace scan = ::scan;

// Keys from a file descriptor (standard input by default).
//
// On a terminal of which this process is in the foreground, the terminal is
// put in non-canonical mode without echo (Enter gives 13) for as long as the
// console lives.  It gets its mode back when the console ends, when the
// process exits, when a signal ends the process and while a signal stops it;
// the console's mode is set again when the process continues in the
// foreground.  Keys are read one keystroke at a time, as a PC gives them:
// a character (UTF-8) gives its code in the PC's character set (code page
// 437; '?' for one it lacks); function, cursor and editing keys and Alt with
// a letter or digit give 0 and then their scan code; an escape sequence the
// table does not know gives 0 and then 0; Backspace gives 8; Escape alone 27.
// The bytes of one keystroke are waited for a bounded time.  A process in the
// background sees no key.
//
// Anything else (a pipe, a file) gives its bytes as keys, unchanged; at its
// end no key is waiting.
class console {
public:
    explicit console(int fd = 0);
    ~console();
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // Whether a key is waiting; takes nothing.
    bool key_hit();
    // Takes one key, waiting for it; -1 when none can come (end of input,
    // or a process in the background).
    int key_read();

    // Whether the console changed a terminal's mode (and will restore it).
    bool holds_terminal() const { return held_; }
    // Gives the terminal its mode back now.
    void restore();

private:
    void fill(int timeout_ms);
    bool more(std::size_t n);
    unsigned char at(std::size_t i) const;
    void take(std::size_t length, int code, int second = -1);
    void take_character();
    void take_escape();
    void decode();
    bool foreground() const;

    int fd_;
    bool tty_ = false;
    bool held_ = false;
    bool ended_ = false;  // end of input seen
    std::string raw_;     // bytes read, not yet keys
    std::deque<int> keys_;
};

}  // namespace host

#endif
