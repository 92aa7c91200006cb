// Runs part of a test, or a program, as an unprivileged user.  The tests run as root, which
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
#include <string>

#include <gtest/gtest.h>

namespace unprivileged {

inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

// Gives up root in the calling process for good: nobody's uid and gid, no
// supplementary groups.  For a forked child (before it runs the body or
// execs a program); false when that could not be done.
bool drop_to_nobody();

// Why a child cannot run as nobody here; empty when it can: as root, with a
// temporary directory that nobody reaches (the tests' scratch directories
// and the programs' copies live there).
std::string unavailable_reason();

inline bool available() { return unavailable_reason().empty(); }

// A copy of the program `path` that nobody can run, wherever the build lies
// (a checkout in a home directory of mode 0700, say): in a directory of mode
// 0755 under the temporary directory, made once per test process and removed
// when it ends.  The hardware module that the programs load, where the build
// has one beside them, is copied with it.
std::filesystem::path runnable_copy(const std::filesystem::path& path);

// Runs `body` in a forked child as nobody (uid and gid 65534, no
// supplementary groups) and returns its result (or 255 when the child could
// not drop privileges or died).  The body must not use gtest assertions:
// report through the result.
int run_as_nobody(const std::function<int()>& body);

// Gives `p` to nobody, so that a child running as nobody owns it.
void give_to_nobody(const std::filesystem::path& p);

}  // namespace unprivileged

// Skips the test where the permission cases cannot be made real.
#define SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE()                                                  \
    do {                                                                                          \
        if (const std::string why = unprivileged::unavailable_reason(); !why.empty())            \
            GTEST_SKIP() << why;                                                                  \
    } while (0)

#endif
