// Runs a built program as a process in a scratch directory on a station file
// and collects what it printed, its exit status and its trace.
#ifndef TVK48R_TESTS_PROGRAM_RUNNER_H
#define TVK48R_TESTS_PROGRAM_RUNNER_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station_parts.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace runner {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

using builders::split_lines;

// A number of the station file: a JSON number or a string in C notation.
unsigned long number(const nlohmann::json& j);

struct result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended the program, 0 when it exited
    std::string out;
    std::string err;
    std::vector<std::string> trace;
};

// How a run differs from the plain one.
struct run_options {
    std::map<std::string, std::string> env;  // set; an empty value unsets
    bool as_nobody = false;                  // exec the program as nobody (see unprivileged.h)
    long file_size_limit = -1;               // RLIMIT_FSIZE in bytes for the program; -1: none
    std::string bin_dir{};                   // where the program is; empty: the build's program directory
};

// Seconds a program may run before it is killed with SIGALRM: no program
// run in the tests waits in real time, so this is only reached by a hang.
inline constexpr unsigned run_time_limit_s = 20;

// A scratch directory holding station.json, the structure files and the
// trace; removed when the test ends.
class scratch {
public:
    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path station_path() const { return dir_ / "station.json"; }

    void set_station(const nlohmann::json& station);
    nlohmann::json station() const;
    void write(const std::string& name, const std::string& text) const { write_file(dir_ / name, text); }
    std::string read(const std::string& name) const { return read_file(dir_ / name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }
    // Names of the directory's entries, sorted.
    std::vector<std::string> dir_names() const { return tmp_.names(); }

    // Run `program` (a file name in the build's program directory) with
    // `args` in the scratch directory on its station file.
    result run(const std::string& program, const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {}) const
    {
        return run_with(program, args, run_options{env});
    }

    // The same as nobody: the directory, the station file and whatever the
    // program must write have to be nobody's (unprivileged::give_to_nobody).
    result run_as_nobody(const std::string& program, const std::vector<std::string>& args = {},
                         const std::map<std::string, std::string>& env = {}) const
    {
        return run_with(program, args, run_options{env, true});
    }

    result run_with(const std::string& program, const std::vector<std::string>& args, const run_options& options) const;

private:
    temp_dir tmp_;
    const fs::path& dir_ = tmp_.path;
};

}  // namespace runner

#endif
