// A pseudo-terminal and a child process that has it as its controlling
// terminal and standard input, in the terminal's foreground, as a program
// started from an interactive shell has it.
#ifndef TVK48R_TESTS_PTY_SESSION_H
#define TVK48R_TESTS_PTY_SESSION_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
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
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;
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
inline bool stopped(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const std::size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

class session {
public:
    session()
    {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            std::abort();
        ::tcgetattr(slave_, &initial_);
    }
    ~session()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Starts `body` in a child whose controlling terminal, standard input and
    // (with `output`) standard output and error are the terminal; the
    // child's exit status is `body`'s result.
    void start(const std::function<int()>& body, bool output = false)
    {
        child_ = ::fork();
        if (child_ == 0) {
            ::close(master_);
            if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0)
                ::_exit(120);
            ::dup2(slave_, 0);
            if (output) {
                ::dup2(slave_, 1);
                ::dup2(slave_, 2);
            }
            ::_exit(body() & 0xFF);
        }
    }

    // Types `keys` on the terminal.
    void type(const std::string& keys) const
    {
        if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            std::abort();
    }

    // What the terminal shows (the child's output and any echo) within
    // `timeout_ms`, until `until` appears when it is given.
    std::string screen(int timeout_ms, const std::string& until = {})
    {
        std::string got;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return got;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, static_cast<std::size_t>(n));
            if (!until.empty() && got.find(until) != std::string::npos)
                return got;
        }
    }

    void signal(int sig) const { ::kill(child_, sig); }

    // Waits for the child; its wait status.
    int wait()
    {
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        return status;
    }

    termios mode() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    // Sets the terminal's mode, as a shell does when it takes the terminal back.
    void set_mode(const termios& t) const { ::tcsetattr(slave_, TCSANOW, &t); }
    const termios& initial() const { return initial_; }
    // Whether the terminal is back in the mode it had before the child ran.
    bool restored() const
    {
        const termios now = mode();
        return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
               now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
    }

private:
    int master_ = -1;
    int slave_ = -1;
    termios initial_{};
    pid_t child_ = -1;
};

}  // namespace pty

#endif
