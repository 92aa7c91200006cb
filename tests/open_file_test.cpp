// Opening files in directories other users write: the kernel's rule for
// following links, files that are not regular files, bounded reads.
#include "open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t other_uid = unprivileged::nobody_uid;

void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Opens `path` for reading and gives what it reads (up to 64 bytes), or the errno.
struct opened {
    int error = 0;
    std::string text;
};
opened read_file(const std::string& path)
{
    const int fd = fileio::open_regular(path, O_RDONLY);
    if (fd < 0)
        return {errno, {}};
    opened o;
    o.error = fileio::read_up_to(fd, 64, o.text);
    ::close(fd);
    return o;
}

TEST(open_file, refuses_what_is_not_a_regular_file_without_blocking)
{
    temp_dir dir;
    put(dir.file("plain"), "text");
    fs::create_directory(dir.file("dir"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0666), 0);
    fs::create_symlink("/dev/zero", dir.file("zero"));
    fs::create_symlink("plain", dir.file("to-plain"));
    fs::create_symlink("missing", dir.file("dangling"));
    fs::create_symlink("loop", dir.file("loop"));
    const struct {
        const char* name;
        int error;
    } cases[] = {
        {"plain", 0},      {"to-plain", 0},  {"dir", EISDIR}, {"fifo", EINVAL},
        {"zero", EINVAL},  {"dangling", ENOENT}, {"missing", ENOENT}, {"loop", ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const opened o = read_file(dir.file(c.name));
        EXPECT_EQ(o.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(o.text, "text");
        }
    }
    EXPECT_EQ(fileio::open_error_text(EINVAL), "not a regular file");
}

TEST(open_file, appending_never_waits_on_a_fifo_with_or_without_a_reader)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(fileio::open_regular(fifo, O_WRONLY | O_APPEND | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EINVAL);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(fileio::open_regular(fifo, O_WRONLY | O_APPEND | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(reader);
    const int fd = fileio::open_regular(dir.file("new"), O_WRONLY | O_APPEND | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(dir.file("new")));
}

// In a sticky world-writable directory a link is followed only when the
// caller or the directory's owner owns it; elsewhere any link is followed.
TEST(open_file, follows_links_in_a_shared_directory_only_as_the_kernel_would)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and directories to another user";
    temp_dir dir;
    put(dir.file("secret"), "text");
    const struct {
        const char* what;
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {"shared, another user's link", 01777, 0, other_uid, false},
        {"shared, the caller's link", 01777, other_uid, 0, true},
        {"shared, the directory owner's link", 01777, other_uid, other_uid, true},
        {"sticky but not world-writable", 01775, 0, other_uid, true},
        {"world-writable but not sticky", 00777, 0, other_uid, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = dir.file(std::string("d") + std::to_string(&c - cases));
        fs::create_directory(d);
        const std::string link = d + "/B0D05F0.pcg";
        fs::create_symlink(dir.file("secret"), link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(::chown(d.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(::chmod(d.c_str(), c.dir_mode), 0);
        EXPECT_EQ(fileio::may_follow(link), c.followed);
        std::string target;
        EXPECT_EQ(fileio::resolve_links(link, target), c.followed ? 0 : EACCES);
        EXPECT_EQ(read_file(link).error, c.followed ? 0 : EACCES);
    }
}

TEST(open_file, reads_stop_at_the_limit)
{
    temp_dir dir;
    const std::string big(100'000, 'x');
    put(dir.file("big"), big);
    put(dir.file("empty"), "");
    const struct {
        const char* name;
        std::size_t limit;
        std::size_t expected;
    } cases[] = {{"big", 10, 10}, {"big", 99'999, 99'999}, {"big", 1'000'000, 100'000}, {"empty", 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        const int fd = fileio::open_regular(dir.file(c.name), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string out = "old";
        EXPECT_EQ(fileio::read_up_to(fd, c.limit, out), 0);
        EXPECT_EQ(out.size(), c.expected);
        EXPECT_EQ(out, big.substr(0, c.expected));
        ::close(fd);
    }
}

// A text longer than the limit is cut after its last white space within it.
TEST(open_file, read_text_splits_no_word_at_the_limit)
{
    temp_dir dir;
    put(dir.file("short"), "one two");
    put(dir.file("long"), "one two\tthree");
    put(dir.file("word"), "onetwothree");
    fs::create_directory(dir.file("dir"));
    const struct {
        const char* name;
        std::size_t limit;
        int error;
        const char* text;
    } cases[] = {
        {"short", 8, 0, "one two"}, {"short", 7, 0, "one two"}, {"long", 9, 0, "one two\t"},
        {"long", 8, 0, "one two\t"}, {"long", 7, 0, "one "},   {"word", 5, 0, ""},
        {"dir", 8, EISDIR, ""},       {"missing", 8, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        std::string out = "old";
        EXPECT_EQ(fileio::read_text(dir.file(c.name), c.limit, out), c.error);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
