#include "program_runner.h"

namespace runner {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned long number(const nlohmann::json& j)
{
    return j.is_string() ? std::stoul(j.get<std::string>(), nullptr, 0) : j.get<unsigned long>();
}

namespace {

// In the child: report on the test's standard error and give up.
[[noreturn]] void child_failed(int fd, const char* what, const char* name)
{
    const std::string text =
        std::string("program_runner: ") + what + " " + name + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::_exit(126);
}

}  // namespace

void scratch::set_station(const nlohmann::json& station) { write_file(station_path(), station.dump(2)); }

nlohmann::json scratch::station() const { return nlohmann::json::parse(read_file(station_path())); }

result scratch::run_with(const std::string& program, const std::vector<std::string>& args,
                         const run_options& options) const
{
    const fs::path trace = dir_ / "trace.txt";
    const fs::path out = dir_ / ".stdout";
    const fs::path err = dir_ / ".stderr";
    fs::remove(trace);
    const std::string built = (options.bin_dir.empty() ? std::string(TVK48R_BIN_DIR) : options.bin_dir) + "/" + program;
    // nobody may not reach the build directory: it runs a copy.
    const std::string path = options.as_nobody ? unprivileged::runnable_copy(built).string() : built;

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int test_err = ::dup(2);
        if (::chdir(dir_.c_str()) != 0)
            child_failed(test_err, "cannot enter", dir_.c_str());
        ::setenv("TVK48R_STATION", station_path().c_str(), 1);
        ::setenv("TVK48R_TRACE", trace.c_str(), 1);
        // Records that live until the process ends are by design.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const auto& [k, v] : options.env) {
            if (v.empty())
                ::unsetenv(k.c_str());
            else
                ::setenv(k.c_str(), v.c_str(), 1);
        }
        const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fo < 0)
            child_failed(test_err, "cannot create", out.c_str());
        const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fe < 0)
            child_failed(test_err, "cannot create", err.c_str());
        const int fi = ::open("/dev/null", O_RDONLY);
        if (fi < 0)
            child_failed(test_err, "cannot open", "/dev/null");
        if (::dup2(fo, 1) < 0 || ::dup2(fe, 2) < 0 || ::dup2(fi, 0) < 0)
            child_failed(test_err, "cannot redirect the standard files of", program.c_str());
        ::close(fo);
        ::close(fe);
        ::close(fi);
        // As a shell starts a program: every signal at its default action
        // (an ignored one would stay ignored over exec), none blocked.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                std::signal(sig, SIG_DFL);  // fails harmlessly for the C library's own signals
        sigset_t none;
        if (::sigemptyset(&none) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
            child_failed(test_err, "cannot clear the signal mask for", program.c_str());
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                child_failed(test_err, "cannot limit the file size for", program.c_str());
        }
        if (options.as_nobody && !unprivileged::drop_to_nobody())
            child_failed(test_err, "cannot run as nobody:", program.c_str());
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::alarm(run_time_limit_s);
        ::execv(path.c_str(), argv.data());
        child_failed(test_err, "cannot run", path.c_str());
    }
    result r;
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "program_runner: cannot run " << program << ": " << std::strerror(errno);
        return r;
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    if (r.signal != 0)
        r.err += "program_runner: " + program + " ended by signal " + std::to_string(r.signal) + " (" +
                 strsignal(r.signal) + ")" + (r.signal == SIGALRM ? ", run time limit reached" : "") + "\n";
    r.trace = split_lines(read_file(trace));
    fs::remove(out);
    fs::remove(err);
    return r;
}

}  // namespace runner
