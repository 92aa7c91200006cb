// Programs run at once on one station, by one user or several; the station
// file and its lock in a directory that other users write; files that cannot
// be written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "program_pages.h"
#include "sim.h"
#include "station_builders.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace builders;

ino_t inode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class one_station : public ::testing::Test {
protected:
    runner::scratch box;
    void SetUp() override
    {
        box.set_station({{"extenders", {extender(2, 10, 1, nullptr)}}});
        box.write("MAdr1.ext", structure_line(1, 2, 10));
    }
    // Starts `program` in the scratch directory without waiting for it.
    pid_t start(const char* program, const std::vector<const char*>& args, bool as_nobody = false) const
    {
        // nobody may not reach the build directory: it runs a copy.
        const std::string built = std::string(TVK48R_BIN_DIR) + "/" + program;
        const std::string path = as_nobody ? unprivileged::runnable_copy(built).string() : built;
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::chdir(box.dir().c_str()) != 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
                ::_exit(126);
            ::setenv("TVK48R_STATION", box.station_path().c_str(), 1);
            ::unsetenv("TVK48R_TRACE");
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            if (as_nobody && !unprivileged::drop_to_nobody())
                ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(program)};
            for (const char* a : args)
                argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            ::alarm(runner::run_time_limit_s);
            ::execv(path.c_str(), argv.data());
            ::_exit(126);
        }
        return pid;
    }
    static int wait_for(pid_t pid)
    {
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(one_station, programs_run_at_once_keep_every_effect)
{
    constexpr int runs = 20;
    std::vector<pid_t> started;
    for (int i = 0; i < runs; ++i)
        started.push_back(start("tvkrbp", {"1"}));
    for (const pid_t pid : started)
        EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(box.station()["extenders"][0]["beeps"].size(), static_cast<std::size_t>(runs));
}

// Root's earlier run left the lock file readable only (a umask of 022); runs
// by root and by nobody in a shared sticky directory still take turns.
TEST_F(one_station, programs_run_at_once_by_several_users_keep_every_effect)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    ASSERT_EQ(::chmod(box.dir().c_str(), 01777), 0);
    unprivileged::give_to_nobody(box.station_path());
    const std::string lock = box.station_path().string() + ".lock";
    const int left = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(left, 0);
    ::close(left);
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    constexpr int runs = 40;
    std::vector<pid_t> started;
    for (int i = 0; i < runs; ++i)
        started.push_back(start("tvkrbp", {"1", "0", "10"}, i % 2 == 1));
    for (const pid_t pid : started)
        EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(box.station()["extenders"][0]["beeps"].size(), static_cast<std::size_t>(runs));
}

TEST_F(one_station, a_station_held_by_another_run_is_refused_after_the_wait)
{
    const std::string before = box.read("station.json");
    const int held = ::open((box.station_path().string() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto opened = sim::open_station(box.station_path().string(), 50);
    EXPECT_FALSE(opened);
    ::close(held);
    EXPECT_EQ(opened.error, box.station_path().string() + ": the station is in use by another program (no lock on " +
                         box.station_path().string() + ".lock within 50 ms)");
    EXPECT_EQ(box.read("station.json"), before);
}

// The lock file is made for every user, whatever the creator's umask.
TEST_F(one_station, the_lock_file_is_made_for_every_user)
{
    const mode_t old = ::umask(077);
    const auto opened = sim::open_station(box.station_path().string());
    ::umask(old);
    ASSERT_TRUE(opened) << opened.error;
    struct stat st {};
    ASSERT_EQ(::stat((box.station_path().string() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// Something else than a regular file in the lock file's place: never
// followed, never waited on, and no reason to lock elsewhere (the station
// file is renamed over at the write-back, so a lock on it would not hold).
TEST_F(one_station, a_lock_file_that_is_no_plain_file_refuses_the_station)
{
    enum class make { link_to_a_file, dangling_link, directory, fifo };
    struct lock_case {
        const char* what;
        make kind;
        const char* why;
    };
    const lock_case cases[] = {
        {"a link to a file", make::link_to_a_file, "Too many levels of symbolic links"},
        {"a dangling link", make::dangling_link, "Too many levels of symbolic links"},
        {"a directory", make::directory, "Is a directory"},
        {"a FIFO", make::fifo, "not a regular file"},
    };
    const std::string before = box.read("station.json");
    const fs::path lock = box.dir() / "station.json.lock";
    const fs::path elsewhere = box.dir() / "elsewhere";
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lock);
        fs::remove_all(elsewhere);
        switch (c.kind) {
        case make::link_to_a_file:
            box.write("elsewhere", "");
            fs::create_symlink("elsewhere", lock);
            break;
        case make::dangling_link: fs::create_symlink("elsewhere", lock); break;
        case make::directory: fs::create_directory(lock); break;
        case make::fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); break;
        }
        const runner::result r = box.run("tvkrbp", {"1"});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, pages::banner_120) << "the station is opened at the first access";
        EXPECT_EQ(r.err, "tvkrbp: " + lock.string() + ": cannot open the station's lock file: " + c.why + "\n");
        EXPECT_TRUE(r.trace.empty());
        EXPECT_EQ(box.read("station.json"), before);
        EXPECT_EQ(fs::exists(elsewhere), c.kind == make::link_to_a_file);
        if (c.kind == make::link_to_a_file) {
            EXPECT_EQ(box.read("elsewhere"), "");
        }
    }
}

// A directory that takes no new file: the station is written in place, so
// the lock on the station file itself holds.
TEST_F(one_station, a_closed_directory_locks_the_station_file_itself)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    ASSERT_EQ(::chmod(box.station_path().c_str(), 0666), 0);
    const ino_t inode = inode_of(box.station_path());
    constexpr int runs = 6;
    std::vector<pid_t> started;
    for (int i = 0; i < runs; ++i)
        started.push_back(start("tvkrbp", {"1", "0", "10"}, true));
    for (const pid_t pid : started)
        EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(box.station()["extenders"][0]["beeps"].size(), static_cast<std::size_t>(runs));
    EXPECT_EQ(inode_of(box.station_path()), inode) << "written in place";
    EXPECT_FALSE(box.exists("station.json.lock"));
}

// In a shared sticky directory, a station.json link that another user put
// there is not followed: the station cannot be opened, and its target is
// neither read nor written, nor given a lock file.
TEST_F(one_station, another_users_link_in_a_shared_directory_is_not_followed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    ASSERT_EQ(::chmod(box.dir().c_str(), 01777), 0);
    const fs::path hidden = box.dir() / "private";
    fs::create_directory(hidden);
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
    fs::rename(box.station_path(), hidden / "station.json");
    const std::string before = runner::read_file(hidden / "station.json");
    fs::create_symlink(hidden / "station.json", box.station_path());
    ASSERT_EQ(::lchown(box.station_path().c_str(), unprivileged::nobody_uid, unprivileged::nobody_gid), 0);
    const runner::result r = box.run("tvkrbp", {"1"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "tvkrbp: " + box.station_path().string() + ": cannot open station file: Permission denied\n");
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(runner::read_file(hidden / "station.json"), before);
    EXPECT_FALSE(fs::exists(hidden / "station.json.lock"));
    EXPECT_FALSE(fs::exists(box.dir() / "station.json.lock"));
}

// A station that cannot be written back is refused before the program
// makes any access, for root too where no write bit allows it.
TEST_F(one_station, a_station_that_cannot_be_written_back_is_refused_at_the_start)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    struct refused_case {
        const char* what;
        mode_t mode;
        bool nobodys;
        bool as_nobody;
    };
    const refused_case cases[] = {
        {"read-only", 0444, true, true},
        {"another user's", 0644, false, true},
        {"read-only, run by root", 0444, true, false},
    };
    unprivileged::give_to_nobody(box.dir());
    unprivileged::give_to_nobody(box.dir() / "MAdr1.ext");
    const std::string station_text = box.read("station.json");
    const std::string structure_text = box.read("MAdr1.ext");
    const ino_t structure_inode = inode_of(box.dir() / "MAdr1.ext");
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(box.station_path().c_str(), c.nobodys ? unprivileged::nobody_uid : 0,
                          c.nobodys ? unprivileged::nobody_gid : 0),
                  0);
        ASSERT_EQ(::chmod(box.station_path().c_str(), c.mode), 0);
        const runner::result r =
            c.as_nobody ? box.run_as_nobody("tvkrlgo", {"1"}) : box.run("tvkrlgo", {"1"});
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(r.err.find(box.station_path().string() +
                             ": cannot write the station back: Permission denied; the station is not used"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.trace.empty());
        EXPECT_EQ(box.read("station.json"), station_text);
        EXPECT_EQ(box.read("MAdr1.ext"), structure_text);
        EXPECT_EQ(inode_of(box.dir() / "MAdr1.ext"), structure_inode);
        EXPECT_FALSE(box.exists("station.json.lock"));
    }
}

// Under a file-size limit a write that does not fit fails, and the program
// reports it instead of being killed by SIGXFSZ: the trace and the station
// end the run with 125, a snapshot that does not fit gets tvkrinit's
// message.  The station stays as it was and no temporary is left.
TEST(file_size_limit, writes_that_do_not_fit_are_reported)
{
    const std::string cant_save = "Write PCICFG to File Failed : Can't Open File!\n"
                                  "Storing PCI Configuration B[00] D[05] F[0] Register Error! status = [1]\n";
    const struct limit_case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        bool card;
        bool traced;
        long limit;  // bytes: above what the program prints (and its message), below the file meant
        const char* out_has;
        const char* err_has;
    } cases[] = {
        {"the trace", "tvkrbp", {"1"}, false, true, 256, "", "trace.txt: cannot write the trace: File too large"},
        {"tvkpause's trace", "tvkpause", {"2", "30"}, false, true, 256, "",
         "trace.txt: cannot write the trace: File too large"},
        {"the station", "tvkrbp", {"1"}, false, false, 256, "",
         "station.json: cannot write the station back: File too large"},
        // The snapshot has 775 bytes; the station does not fit either.
        {"a snapshot", "tvkrinit", {}, true, false, 770, cant_save.c_str(),
         "station.json: cannot write the station back: "},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        runner::scratch box;
        box.set_station(
            {{"extenders", {extender(0, 5, 1, c.card ? card_of({card_function(0, cfg(0x8086, 0x1079))}) : json(), "0x50")}}});
        box.write("MAdr1.ext", structure_line(1, 0, 5));
        const std::string before = box.read("station.json");
        runner::run_options options;
        options.file_size_limit = c.limit;
        if (!c.traced)
            options.env["TVK48R_TRACE"] = "";
        const runner::result r = box.run_with(c.program, c.args, options);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(box.read("station.json"), before);
        for (const std::string& name : box.dir_names())
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_FALSE(box.exists("B0D05F0.pcg"));
    }
}

}  // namespace
