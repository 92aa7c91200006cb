// Runs part of a test as an unprivileged user.  The tests run as root, which
// ignores permission bits, so a permission case is only real in a child that
// has given up root.
#ifndef TVK48R_TESTS_UNPRIVILEGED_H
#define TVK48R_TESTS_UNPRIVILEGED_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace unprivileged {

inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

// Whether a child can run as nobody here (root can setuid; an unprivileged
// test runner already is unprivileged and can run the body as itself).
inline bool available() { return ::geteuid() == 0; }

// Gives up root in the calling process for good: nobody's uid and gid, no
// supplementary groups.  For a forked child (before it runs the body or
// execs a program); false when that could not be done.
inline bool drop_to_nobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody_gid, nobody_gid, nobody_gid) == 0 &&
           ::setresuid(nobody_uid, nobody_uid, nobody_uid) == 0 && ::geteuid() != 0;
}

// Runs `body` in a forked child as nobody (uid and gid 65534, no
// supplementary groups) and returns its result (or 255 when the child could
// not drop privileges or died).  The body must not use gtest assertions:
// report through the result.
inline int run_as_nobody(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!drop_to_nobody())
            ::_exit(255);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

// Gives `p` to nobody, so that a child running as nobody owns it.
inline void give_to_nobody(const std::filesystem::path& p)
{
    if (::chown(p.c_str(), nobody_uid, nobody_gid) != 0)
        std::abort();
}

}  // namespace unprivileged

// Skips the test where the permission cases cannot be made real.
#define SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE()                                                  \
    do {                                                                                          \
        if (!unprivileged::available())                                                           \
            GTEST_SKIP() << "needs root to run a child as nobody (and an unprivileged run cannot " \
                            "make files it may not write)";                                       \
    } while (0)

#endif
