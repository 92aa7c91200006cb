// Programs run at once on one station, and files that cannot be written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(box.read("station.json"), before);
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
