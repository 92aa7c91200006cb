#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace pty {

channel::channel()
{
    if (::pipe(fd) != 0)
        std::abort();
}

channel::~channel()
{
    ::close(fd[0]);
    ::close(fd[1]);
}

void channel::send(int v) const
{
    if (::write(fd[1], &v, sizeof v) != sizeof v)
        std::abort();
}

int channel::receive(int timeout_ms) const
{
    pollfd p{fd[0], POLLIN, 0};
    int v = -999;
    if (::poll(&p, 1, timeout_ms) == 1 && ::read(fd[0], &v, sizeof v) != sizeof v)
        v = -999;
    return v;
}

bool stopped(pid_t pid)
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

session::session()
{
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        std::abort();
    ::tcgetattr(slave_, &initial_);
}

session::~session()
{
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
}

void session::start(const std::function<int()>& body, bool output)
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

void session::type(const std::string& keys) const
{
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        std::abort();
}

std::string session::screen(int timeout_ms, const std::string& until)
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

int session::wait()
{
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return status;
}

termios session::mode() const
{
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
}

bool session::restored() const
{
    const termios now = mode();
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
           now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
}

}  // namespace pty
