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
inline bool drop_to_nobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody_gid, nobody_gid, nobody_gid) == 0 &&
           ::setresuid(nobody_uid, nobody_uid, nobody_uid) == 0 && ::geteuid() != 0;
}

// Whether nobody may search (a directory) or run (a file) `p`, every
// directory on the way included.
inline bool nobody_reaches(const std::filesystem::path& p)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(drop_to_nobody() && ::access(p.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why a child cannot run as nobody here; empty when it can: as root, with a
// temporary directory that nobody reaches (the tests' scratch directories
// and the programs' copies live there).
inline std::string unavailable_reason()
{
    if (::geteuid() != 0)
        return "needs root to run a child as nobody (and an unprivileged run cannot make files it may not write)";
    static const bool reached = nobody_reaches(std::filesystem::temp_directory_path());
    if (!reached)
        return "nobody cannot reach the temporary directory " + std::filesystem::temp_directory_path().string() +
               " (set TMPDIR to one it can)";
    return {};
}

inline bool available() { return unavailable_reason().empty(); }

// A copy of the program `path` that nobody can run, wherever the build lies
// (a checkout in a home directory of mode 0700, say): in a directory of mode
// 0755 under the temporary directory, made once per test process and removed
// when it ends.  The hardware module that the programs load, where the build
// has one beside them, is copied with it.
inline std::filesystem::path runnable_copy(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    struct copies {
        fs::path dir;
        copies()
        {
            std::string name = (fs::temp_directory_path() / "tvk48r-programs-XXXXXX").string();
            if (::mkdtemp(name.data()) == nullptr)
                std::abort();
            dir = name;
            fs::permissions(dir, fs::perms(0755));
        }
        ~copies()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const copies made;
    const auto copied = [](const fs::path& from) {
        const fs::path copy = made.dir / from.filename();
        if (!fs::exists(copy)) {
            fs::copy_file(from, copy);
            fs::permissions(copy, fs::perms(0755));
        }
        return copy;
    };
    if (const fs::path module = path.parent_path() / "tvk_host_pci.so"; fs::exists(module))
        copied(module);
    return copied(path);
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
        if (const std::string why = unprivileged::unavailable_reason(); !why.empty())            \
            GTEST_SKIP() << why;                                                                  \
    } while (0)

#endif
