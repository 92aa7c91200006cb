// Whole programs run as processes on the simulated station: tvkrinit on the
// largest real machine's dump with two extenders added, and the test cycle of
// scripts/demo on the demo station.  Beside each, the baseline: as many runs
// of tvkrchk on the same station without extenders, a program that does
// little but start, load the station and write it back.  Last, that one
// tvkrchk run against one run of /bin/true: the cost of starting.
//
// Each iteration starts from the station as written here, in an emptied
// directory (outside the timing); times are wall-clock times of the runs.
// scripts/bench runs this and prints the ratios.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "station_parts.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using builders::json;
using command = std::vector<std::string>;

// Runs one program of the build in `dir` on dir/station.json, its output
// dropped; its exit status, or -1 when it did not end normally.
int run(const fs::path& dir, const command& cmd)
{
    const std::string path = cmd[0].starts_with('/') ? cmd[0] : std::string(TVK48R_BIN_DIR) + "/" + cmd[0];
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::setenv("TVK48R_STATION", (dir / "station.json").c_str(), 1);
        ::unsetenv("TVK48R_TRACE");
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : cmd)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The asus-p6t6 dump; with two extenders at 00:05 and 00:09, each carrying
// a powered two-function card.
json asus(bool extenders)
{
    json station = {{"lspci", std::string(TVK48R_LSPCI_DIR) + "/pciutils-tree-asus-p6t6.txt"}};
    if (extenders) {
        const builders::cfg fn0 = builders::cfg(0x8086, 0x1079, 0x020000, 0x80).set(0x04, 0x0007, 2).set(0x10, 0xFEB00000, 4);
        const builders::cfg fn1 = builders::cfg(0x8086, 0x1079, 0x020000, 0x80).set(0x04, 0x0007, 2).set(0x10, 0xFEA00000, 4);
        const json card = builders::card_of({builders::card_function(0, fn0), builders::card_function(1, fn1)});
        station["extenders"] = {builders::extender(0, 5, 1, card, "0x50"), builders::extender(0, 9, 2, card, "0x50")};
    }
    return station;
}

json demo(bool extenders)
{
    json station = json::parse(read_text(fs::path(TVK48R_SOURCE_DIR) / "stations/demo.json"));
    if (!extenders)
        station.erase("extenders");
    return station;
}

// The program runs of scripts/demo: its lines "run <program> <args>".
std::vector<command> demo_cycle()
{
    std::vector<command> cycle;
    std::istringstream script(read_text(fs::path(TVK48R_SOURCE_DIR) / "scripts/demo"));
    for (std::string line; std::getline(script, line);) {
        if (line.rfind("run ", 0) != 0)
            continue;
        std::istringstream words(line.substr(0, line.find('#')).substr(4));
        command cmd;
        for (std::string w; words >> w;)
            cmd.push_back(w);
        cycle.push_back(cmd);
    }
    return cycle;
}

void runs(benchmark::State& state, const json& station, const std::vector<command>& commands)
{
    const temp_dir dir;
    const std::string text = station.dump(2);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& entry : fs::directory_iterator(dir.path))
            fs::remove_all(entry.path());
        std::ofstream(dir.path / "station.json", std::ios::binary) << text;
        state.ResumeTiming();
        for (const command& cmd : commands) {
            const int status = run(dir.path, cmd);
            if (status < 0 || status >= 124) {
                state.SkipWithError((cmd[0] + " failed to run: status " + std::to_string(status)).c_str());
                return;
            }
        }
    }
    state.counters["runs"] = static_cast<double>(commands.size());
}

const std::vector<command> cycle = demo_cycle();

BENCHMARK_CAPTURE(runs, tvkrinit/asus-p6t6, asus(true), {{"tvkrinit"}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runs, tvkrchk/asus-p6t6, asus(false), {{"tvkrchk"}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runs, cycle/demo, demo(true), cycle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runs, tvkrchk/demo, demo(false), std::vector<command>(cycle.size(), {"tvkrchk"}))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One short run against starting a program that does nothing.
BENCHMARK_CAPTURE(runs, tvkrchk_once/demo, demo(false), {{"tvkrchk"}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runs, true_once/demo, demo(false), {{"/bin/true"}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
