// A pseudo-terminal and a child process that has it as its controlling
// terminal and standard input, in the terminal's foreground, as a program
// started from an interactive shell has it.
#ifndef TVK48R_TESTS_PTY_SESSION_H
#define TVK48R_TESTS_PTY_SESSION_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace pty {

// A pipe from a child back to the test.
struct channel {
    int fd[2] = {-1, -1};
    channel();
    ~channel();
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;
    void send(int v) const;
    // The next value, or -999 when none comes within `timeout_ms`.
    int receive(int timeout_ms = 5000) const;
};

// Whether `done()` holds within `timeout_ms`, asked every 5 ms.
template <class F>
bool within(int timeout_ms, F done)
{
    for (int waited = 0; !done(); waited += 5) {
        if (waited >= timeout_ms)
            return false;
        ::usleep(5000);
    }
    return true;
}

// Whether process `pid` is stopped (state T in /proc/<pid>/stat).
bool stopped(pid_t pid);

class session {
public:
    session();
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Starts `body` in a child whose controlling terminal, standard input and
    // (with `output`) standard output and error are the terminal; the
    // child's exit status is `body`'s result.
    void start(const std::function<int()>& body, bool output = false);

    // Types `keys` on the terminal.
    void type(const std::string& keys) const;

    // What the terminal shows (the child's output and any echo) within
    // `timeout_ms`, until `until` appears when it is given.
    std::string screen(int timeout_ms, const std::string& until = {});

    void signal(int sig) const { ::kill(child_, sig); }

    // Waits for the child; its wait status.
    int wait();

    termios mode() const;
    // Sets the terminal's mode, as a shell does when it takes the terminal back.
    void set_mode(const termios& t) const { ::tcsetattr(slave_, TCSANOW, &t); }
    const termios& initial() const { return initial_; }
    // Whether the terminal is back in the mode it had before the child ran.
    bool restored() const;

private:
    int master_ = -1;
    int slave_ = -1;
    termios initial_{};
    pid_t child_ = -1;
};

}  // namespace pty

#endif
