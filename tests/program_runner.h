// Runs a built program as a process in a scratch directory on a station file
// and collects what it printed, its exit status and its trace.
#ifndef TVK48R_TESTS_PROGRAM_RUNNER_H
#define TVK48R_TESTS_PROGRAM_RUNNER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station_builders.h"
#include "temp_dir.h"

namespace runner {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

using builders::split_lines;

// A number of the station file: a JSON number or a string in C notation.
inline unsigned long number(const nlohmann::json& j)
{
    return j.is_string() ? std::stoul(j.get<std::string>(), nullptr, 0) : j.get<unsigned long>();
}

struct result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
    std::vector<std::string> trace;
};

// A scratch directory holding station.json, the structure files and the
// trace; removed when the test ends.
class scratch {
public:
    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path station_path() const { return dir_ / "station.json"; }

    void set_station(const nlohmann::json& station) { write_file(station_path(), station.dump(2)); }
    nlohmann::json station() const { return nlohmann::json::parse(read_file(station_path())); }
    void write(const std::string& name, const std::string& text) const { write_file(dir_ / name, text); }
    std::string read(const std::string& name) const { return read_file(dir_ / name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // Run `program` (a file name in the build's program directory) with
    // `args` in the scratch directory on its station file.
    result run(const std::string& program, const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {}) const
    {
        const fs::path trace = dir_ / "trace.txt";
        const fs::path out = dir_ / ".stdout";
        const fs::path err = dir_ / ".stderr";
        fs::remove(trace);
        const std::string path = std::string(TVK48R_BIN_DIR) + "/" + program;

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir_.c_str()) != 0)
                ::_exit(126);
            ::setenv("TVK48R_STATION", station_path().c_str(), 1);
            ::setenv("TVK48R_TRACE", trace.c_str(), 1);
            // Records that live until the process ends are by design.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            for (const auto& [k, v] : env) {
                if (v.empty())
                    ::unsetenv(k.c_str());
                else
                    ::setenv(k.c_str(), v.c_str(), 1);
            }
            const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fi = ::open("/dev/null", O_RDONLY);
            ::dup2(fo, 1);
            ::dup2(fe, 2);
            ::dup2(fi, 0);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        result r;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        r.trace = split_lines(read_file(trace));
        fs::remove(out);
        fs::remove(err);
        return r;
    }

private:
    temp_dir tmp_;
    const fs::path& dir_ = tmp_.path;
};

}  // namespace runner

#endif
