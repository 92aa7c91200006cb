// Programs run at once on one station, and traces that cannot be written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "program_pages.h"
#include "station_builders.h"

namespace {

using namespace builders;

class one_station : public ::testing::Test {
protected:
    runner::scratch box;
    void SetUp() override
    {
        box.set_station({{"extenders", {extender(2, 10, 1, nullptr)}}});
        box.write("MAdr1.ext", structure_line(1, 2, 10));
    }
    // Starts `program` in the scratch directory without waiting for it.
    pid_t start(const char* program, const char* arg) const
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::chdir(box.dir().c_str()) != 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
                ::_exit(126);
            ::setenv("TVK48R_STATION", box.station_path().c_str(), 1);
            ::unsetenv("TVK48R_TRACE");
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            const std::string path = std::string(TVK48R_BIN_DIR) + "/" + program;
            ::alarm(runner::run_time_limit_s);
            ::execl(path.c_str(), program, arg, static_cast<char*>(nullptr));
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
        started.push_back(start("tvkrbp", "1"));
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
    const runner::result r = box.run("tvkrbp", {"1"});
    ::close(held);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, pages::banner_120) << "the station is opened after the argument test";
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(box.read("station.json"), before);
}

TEST_F(one_station, a_trace_that_cannot_be_written_ends_the_run)
{
    const std::string before = box.read("station.json");
    const runner::result r = box.run("tvkrbp", {"1"}, {{"TVK48R_TRACE", "/dev/full"}});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("/dev/full: cannot write the trace"), std::string::npos) << r.err;
    EXPECT_EQ(box.read("station.json"), before) << "the run is not written back";
}

}  // namespace
