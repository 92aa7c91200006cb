// The descriptor owner and the exclusive lock on a file in a directory that
// other users may write.
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unique_fd.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(unique_fd, closes_once_where_ownership_ends_and_keeps_errno)
{
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        fileio::unique_fd first(a);
        fileio::unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);
        second = fileio::unique_fd(b);  // gives a up
        EXPECT_FALSE(is_open(a));
        EXPECT_TRUE(is_open(b));
        second.reset(b);  // the same descriptor stays open
        EXPECT_TRUE(is_open(b));
        errno = EROFS;
    }
    EXPECT_EQ(errno, EROFS);
    EXPECT_FALSE(is_open(b));

    const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        fileio::unique_fd held(c);
        EXPECT_EQ(held.release(), c);
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(is_open(c));
    ::close(c);
}

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What stands at the lock file's name decides whether it is taken: a new
// or existing regular file is; a link (even to a regular file), a FIFO and
// a directory are refused at once, nothing made through a link.
TEST(file_lock, takes_only_a_regular_file_never_through_a_link)
{
    struct lock_case {
        const char* what;
        std::function<void(const fs::path& lock)> make;
        int error;  // 0: taken
    };
    const lock_case cases[] = {
        {"none yet", [](const fs::path&) {}, 0},
        {"a regular file", [](const fs::path& lock) { std::ofstream(lock) << "x"; }, 0},
        {"a link to a regular file",
         [](const fs::path& lock) {
             std::ofstream(lock.parent_path() / "target") << "x";
             fs::create_symlink("target", lock);
         },
         ELOOP},
        {"a dangling link", [](const fs::path& lock) { fs::create_symlink("target", lock); }, ELOOP},
        {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, EINVAL},
        {"a directory", [](const fs::path& lock) { fs::create_directory(lock); }, EISDIR},
    };
    for (const bool read_write : {false, true}) {
        for (const lock_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (read_write ? ", read-write" : ", read-only"));
            temp_dir dir;
            const fs::path lock = dir.path / "x.lock";
            c.make(lock);
            fileio::lock_options options;
            options.read_write = read_write;
            const fileio::lock_result r = fileio::lock_exclusive(lock, 0, options);
            EXPECT_EQ(r.path, lock.string());
            if (c.error == 0) {
                ASSERT_TRUE(r);
                EXPECT_TRUE(r.fd);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
                continue;
            }
            EXPECT_FALSE(r);
            EXPECT_FALSE(r.fd);
            EXPECT_EQ(r.failure, fileio::lock_failure::open);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(fs::is_regular_file(dir.path / "target"), c.what == std::string("a link to a regular file"));
        }
    }
}

// A new lock file has the mode asked for, less the umask unless the exact
// mode is asked for; an existing one keeps its own.
TEST(file_lock, a_new_lock_file_has_the_mode_asked_for)
{
    const mode_t umask_was = ::umask(022);
    temp_dir dir;
    const struct {
        mode_t mode;
        bool exact;
        mode_t made;
    } cases[] = {{0644, false, 0644}, {0666, false, 0644}, {0666, true, 0666}, {0600, true, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.exact ? " exact" : ""));
        const fs::path lock = dir.path / "x.lock";
        fs::remove(lock);
        fileio::lock_options options;
        options.mode = c.mode;
        options.exact_mode = c.exact;
        ASSERT_TRUE(fileio::lock_exclusive(lock, 0, options));
        EXPECT_EQ(mode_of(lock), c.made);
        options.mode = 0666;
        ASSERT_TRUE(fileio::lock_exclusive(lock, 0, options));
        EXPECT_EQ(mode_of(lock), c.made);
    }
    ::umask(umask_was);
}

std::vector<std::string> waits_told;
void tell_wait(const std::string& path) { waits_told.push_back(path); }

// A lock held elsewhere, exclusive or shared, is given up after the wait,
// and the wait is told once when it begins; a lock given back is taken.
TEST(file_lock, a_held_lock_is_given_up_after_the_wait)
{
    temp_dir dir;
    const std::string lock = dir.file("x.lock");
    fileio::lock_options options;
    options.waiting = tell_wait;
    for (const int how : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(how == LOCK_EX ? "exclusive" : "shared");
        fileio::lock_result first = fileio::lock_exclusive(lock, 0, options);
        ASSERT_TRUE(first);
        if (how == LOCK_SH) {
            first.fd.reset();
            fileio::unique_fd shared(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(shared.get(), LOCK_SH), 0);
            first.fd = std::move(shared);
        }
        for (const int wait_ms : {0, 30}) {
            waits_told.clear();
            const fileio::lock_result second = fileio::lock_exclusive(lock, wait_ms, options);
            EXPECT_FALSE(second);
            EXPECT_FALSE(second.fd);
            EXPECT_EQ(second.failure, fileio::lock_failure::busy);
            EXPECT_EQ(waits_told, wait_ms ? std::vector<std::string>{lock} : std::vector<std::string>{});
        }
        first.fd.reset();
        EXPECT_TRUE(fileio::lock_exclusive(lock, 0, options));
    }
}

TEST(file_lock, a_file_of_another_user_is_refused_where_asked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    temp_dir dir;
    const std::string lock = dir.file("x.lock");
    std::ofstream(lock) << "x";
    unprivileged::give_to_nobody(lock);
    fileio::lock_options options;
    EXPECT_TRUE(fileio::lock_exclusive(lock, 0, options));
    options.root_or_caller = true;
    const fileio::lock_result r = fileio::lock_exclusive(lock, 0, options);
    EXPECT_EQ(r.failure, fileio::lock_failure::owner);
    EXPECT_EQ(r.owner, unprivileged::nobody_uid);
    EXPECT_FALSE(r.fd);
}

// As an unprivileged user: root's lock file that it may only read is taken
// read-only; where the directory takes no new lock file the fallback is
// locked, or the open fails without one.
TEST(file_lock, an_unprivileged_user_reads_or_falls_back)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    const std::string roots = dir.file("roots.lock");
    const std::string fallback = dir.file("station");
    std::ofstream(roots) << "x";
    std::ofstream(fallback) << "x";
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(fallback.c_str(), 0644), 0);
    const struct {
        const char* what;
        std::string lock;
        bool read_write;
        std::string fallback;
        int result;  // 0: locked on `lock`, 1: on the fallback, else 10 + the errno of the open
    } cases[] = {
        {"root's file, read-write asked", roots, true, "", 0},
        {"root's file, read-only", roots, false, "", 0},
        {"no file, a fallback", dir.file("new.lock"), true, fallback, 1},
        {"no file, no fallback", dir.file("new.lock"), true, "", 10 + EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int result = unprivileged::run_as_nobody([&] {
            fileio::lock_options options;
            options.read_write = c.read_write;
            options.fallback = c.fallback;
            const fileio::lock_result r = fileio::lock_exclusive(c.lock, 0, options);
            if (r)
                return r.path == c.lock ? 0 : r.path == c.fallback ? 1 : 2;
            return r.failure == fileio::lock_failure::open ? 10 + r.error : 3;
        });
        EXPECT_EQ(result, c.result);
    }
    EXPECT_FALSE(fs::exists(dir.path / "new.lock"));
}

}  // namespace
