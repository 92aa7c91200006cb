// Programs run as processes on the hardware backend: on fake sysfs trees
// (TVK48R_PCI=linux-sysfs, sysfs.path into the tree), and tvkpause on this
// machine's console (a pseudo-terminal, or piped input).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.h"
#include "host.h"
#include "program_runner.h"
#include "pty_session.h"
#include "temp_dir.h"
#include "trace_lines.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using lines = std::vector<std::string>;

const std::string dumps = TVK48R_LSPCI_DIR;
const std::string fujitsu = dumps + "/pciutils-tree-fujitsu-p8010.txt";

// Every config file of a tree and its bytes.
std::map<std::string, std::string> snapshot(const fake::sysfs& tree)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tree.path()))
        if (e.is_regular_file())
            files[e.path().string()] = runner::read_file(e.path());
    return files;
}

// The environment that runs a program on `tree` and nothing else, with the
// hardware lock in `lock_dir`.
std::map<std::string, std::string> on_tree(const fake::sysfs& tree, const fs::path& lock_dir)
{
    return {{"TVK48R_STATION", ""},
            {host::method_variable, "linux-sysfs"},
            {host::params_variable, tree.params()},
            {host::lock_dir_variable, lock_dir.string()}};
}

// Standard error without the line of a program that waited for the lock
// (tests of the hardware backend may run side by side).
std::string errors(const runner::result& r)
{
    std::string out;
    for (const std::string& l : runner::split_lines(r.err))
        if (l.find("waiting for another TVK48R program") == std::string::npos)
            out += l + "\n";
    return out;
}

// The last tunnel word the trace shows written to `slot` ("bb:dd.f") through
// the PCI BIOS, if any.
std::optional<std::uint32_t> last_tunnel_word(const runner::result& r, const std::string& slot)
{
    std::optional<std::uint32_t> word;
    for (const trace_lines::access& a : trace_lines::config_accesses(r.trace))
        if (!a.io && a.write && a.where == 0x38 && a.slot() == slot)
            word = a.value;
    return word;
}

// The config bytes of a dword.
std::string dword_bytes(std::uint32_t v)
{
    std::string b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[static_cast<std::size_t>(k)] = static_cast<char>(v >> 8 * k);
    return b;
}

class on_fake_tree : public testing::Test {
protected:
    // The programs take the hardware lock in the scratch directory.
    std::map<std::string, std::string> env() const { return on_tree(tree, box.dir()); }

    fake::sysfs tree{fujitsu};
    runner::scratch box;
};

// --- Selection ------------------------------------------------------------

TEST_F(on_fake_tree, refusals_make_no_access_and_end_with_125)
{
    struct refusal {
        const char* what;
        std::map<std::string, std::string> env;
        lines named;
    };
    const std::string params = tree.params();
    const refusal cases[] = {
        {"no backend", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", ""}}, {"TVK48R_STATION", "TVK48R_PCI"}},
        {"both backends", {{"TVK48R_PCI", "linux-sysfs"}, {"TVK48R_PCI_PARAMS", params}},
         {"TVK48R_STATION and TVK48R_PCI"}},
        {"unknown method", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysf"}, {"TVK48R_PCI_PARAMS", params}},
         {"\"linux-sysf\"", "linux-sysfs", "linux-proc", "intel-conf1", "auto"}},
        {"unknown parameter", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysfs"},
                               {"TVK48R_PCI_PARAMS", params + " sysfs.paht=/x"}},
         {"\"sysfs.paht\"", "sysfs.path"}},
        {"no tree there", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysfs"},
                           {"TVK48R_PCI_PARAMS", params + "/none"}},
         {"TVK48R_PCI=linux-sysfs", "/none/devices"}},
        {"memory device a FIFO", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysfs"},
                                  {"TVK48R_PCI_PARAMS", params + " devmem.path=" + (box.dir() / "mem").string()}},
         {"devmem.path=" + (box.dir() / "mem").string() + ": neither a regular file nor the memory device"}},
        // Settings are shown with their control bytes escaped, and cut.
        {"a station with a terminal sequence in its name",
         {{"TVK48R_STATION", (box.dir() / "st\x1b[2J.json").string()}, {"TVK48R_PCI", ""}},
         {"st\\x1b[2J.json: cannot open station file"}},
        {"a read-only station with a terminal sequence in its name",
         {{"TVK48R_STATION", (box.dir() / "ro\x1b[2J.json").string()}, {"TVK48R_PCI", ""}},
         {"ro\\x1b[2J.json: cannot write the station back"}},
        {"a 100 KB parameter", {{"TVK48R_STATION", ""}, {"TVK48R_PCI", "linux-sysfs"},
                                {"TVK48R_PCI_PARAMS", "\x1b[2J" + std::string(100 * 1024, 'x')}},
         {"\"\\x1b[2Jxxx", "... (102404 bytes in all)\""}},
    };
    ASSERT_EQ(::mkfifo((box.dir() / "mem").c_str(), 0600), 0);
    box.set_station({{"root", nlohmann::json::array()}});
    const fs::path read_only = box.dir() / "ro\x1b[2J.json";
    fs::copy_file(box.dir() / "station.json", read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = snapshot(tree);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> e = c.env;
        e[host::lock_dir_variable] = box.dir().string();
        const runner::result r = box.run("tvkrchk", {}, e);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.trace, lines{});
        const std::string err = errors(r);
        for (const std::string& n : c.named)
            EXPECT_NE(err.find(n), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        EXPECT_LT(err.size(), 1000u);
    }
    EXPECT_EQ(snapshot(tree), before);
}

// --- The hardware module -------------------------------------------------------

// The programs load the hardware module beside them or where it is
// installed relative to them, and only a file and directory that no other
// user may write; any other finding refuses the run with 125 before any
// access.
TEST_F(on_fake_tree, the_hardware_module_is_taken_only_from_the_programs_own_places)
{
    const fs::path module = fs::path(TVK48R_BIN_DIR) / "tvk_host_pci.so";
    const auto put = [](const fs::path& from, const fs::path& to, fs::perms mode) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        fs::permissions(to, mode);
    };
    const auto program = [&](const fs::path& bin) {
        put(fs::path(TVK48R_BIN_DIR) / "tvkrchk", bin / "tvkrchk", fs::perms(0755));
        return bin;
    };
    struct layout {
        const char* what;
        std::function<fs::path(const fs::path& root)> make;  // gives the program's directory
        const char* refusal;                                 // nullptr: the run succeeds
    };
    const layout layouts[] = {
        {"installed",
         [&](const fs::path& root) {
             put(module, root / "bin" / TVK48R_PCI_MODULE_FROM_BIN / "tvk_host_pci.so", fs::perms(0644));
             return program(root / "bin");
         },
         nullptr},
        {"beside the program",
         [&](const fs::path& root) {
             put(module, root / "tvk_host_pci.so", fs::perms(0755));
             return program(root);
         },
         nullptr},
        {"missing", [&](const fs::path& root) { return program(root); },
         "cannot find the hardware module tvk_host_pci.so (looked for "},
        {"not a module",
         [&](const fs::path& root) {
             runner::write_file(root / "tvk_host_pci.so", "not a module\n");
             return program(root);
         },
         "/tvk_host_pci.so: cannot be loaded: "},
        {"writable by others",
         [&](const fs::path& root) {
             put(module, root / "tvk_host_pci.so", fs::perms(0666));
             return program(root);
         },
         "/tvk_host_pci.so: not loaded: writable by its group or others"},
        {"a symbolic link",
         [&](const fs::path& root) {
             fs::create_symlink(module, root / "tvk_host_pci.so");
             return program(root);
         },
         "/tvk_host_pci.so: a symbolic link, which is not followed"},
        {"in a directory others write",
         [&](const fs::path& root) {
             put(module, root / "tvk_host_pci.so", fs::perms(0644));
             fs::permissions(root, fs::perms(0777));
             return program(root);
         },
         ": not taken as the directory of tvk_host_pci.so: writable by its group or others"},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.what);
        const auto before = snapshot(tree);
        const temp_dir root;
        runner::run_options options{env()};
        options.bin_dir = l.make(root.path).string();
        const runner::result r = box.run_with("tvkrchk", {}, options);
        if (!l.refusal) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(errors(r), "");
            EXPECT_FALSE(r.trace.empty());
            continue;
        }
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(errors(r).find(l.refusal), std::string::npos) << r.err;
        EXPECT_EQ(r.trace, lines{});
        EXPECT_TRUE(snapshot(tree) == before);
    }
}

// --- Programs on a fake tree ------------------------------------------------

// tvkrchk probes every function 0 on buses 0 to 4; the fake files keep the
// tunnel words written into them, like a function that is no extender.
TEST_F(on_fake_tree, tvkrchk_sweeps_the_tree_and_writes_only_the_tunnel_dwords_of_buses_0_to_4)
{
    const auto before = snapshot(tree);
    const runner::result r = box.run("tvkrchk", {}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "no extender in this machine";
    EXPECT_EQ(errors(r), "");
    ASSERT_FALSE(r.trace.empty());
    EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), "cfg rd 4 00:1f.0 38 st=00 cf=0 v=00000000"), r.trace.end());
    EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), "cfg rd 4 00:05.0 38 st=00 cf=0 v=ffffffff"), r.trace.end())
        << "no function there: all ones";

    std::map<std::string, std::string> expected = before;
    for (const sim::function_node& f : tree.functions()) {
        if (f.fn != 0 || f.bus > 4)
            continue;
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02x:%02x.0", f.bus, f.dev);
        const std::optional<std::uint32_t> word = last_tunnel_word(r, slot);
        ASSERT_TRUE(word) << slot << " was not probed";
        expected[tree.config(f.bus, f.dev, 0).string()].replace(0x38, 4, dword_bytes(*word));
    }
    EXPECT_EQ(snapshot(tree), expected) << "only the tunnel dwords of function 0 on buses 0 to 4 change";
}

TEST_F(on_fake_tree, tvkrutil_probes_the_slot_of_its_structure_file)
{
    const auto before = snapshot(tree);
    box.write("MAdr1.ext", "1 0x01 0x00 0x1C 0x01 0x02 0x01 0x01");  // 00:1c, a bridge
    box.write("MAdr2.ext", "1 0x02 0x00 0x05 0x00 0x01 0x01 0x01");  // 00:05, nothing there
    struct probe {
        const char* address;
        const char* slot;
    };
    std::map<std::string, std::string> expected = before;
    for (const probe& p : {probe{"1", "00:1c.0"}, probe{"2", "00:05.0"}}) {
        SCOPED_TRACE(p.slot);
        const runner::result r = box.run("tvkrutil", {p.address}, env());
        EXPECT_EQ(r.status, 2) << "a config file does not answer as an extender";
        EXPECT_NE(r.out.find(std::string("TVK48R Not Found at Addr[") + p.address + "]!\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(errors(r), "");
        const std::optional<std::uint32_t> word = last_tunnel_word(r, p.slot);
        ASSERT_TRUE(word) << p.slot << " was not probed";
        if (std::string(p.slot) == "00:1c.0")
            expected[tree.config(0, 0x1c, 0).string()].replace(0x38, 4, dword_bytes(*word));
    }
    EXPECT_EQ(snapshot(tree), expected);
}

// tvkrinit reports the BIOS32 directory from the memory device that libpci's
// devmem.path names (here a file), and the installation check's last bus.
TEST_F(on_fake_tree, tvkrinit_reports_the_bios_area_and_the_buses)
{
    std::string mem(0x100000 + 12, '\0');
    const std::size_t at = 0xFD750;
    std::string header("_32_\x60\xD7\x0F\x00\x00\x01", 10);  // entry 0x000FD760, revision 0, 16 bytes
    header.resize(16, '\0');
    int sum = 0;
    for (const char c : header)
        sum += static_cast<unsigned char>(c);
    header[10] = static_cast<char>(-sum);
    mem.replace(at, header.size(), header);
    box.write("mem", mem);
    const std::string bios32 = "PCI/AGP 32-bit interface supported     : Yes\n"
                               "BIOS32 Structure Pointer               : F000:D750h\n"
                               "BIOS32 Service Directory Address       : 000FD760h\n"
                               "BIOS32 Revision level                  : 0\n"
                               "BIOS32 Structure length                : 16 bytes\n";
    const std::string none = "PCI/AGP 32-bit interface supported     : No\n";
    const std::string present = "Number of PCI/AGP buses                : 33\n"  // the last bus is 0x20
                                "PCI/AGP bus interface version          : 2.10\n"
                                "Access Mechanism 1 supported           : Yes\n";
    struct mem_case {
        std::string path;
        std::string report;
    };
    for (const mem_case& c : {mem_case{(box.dir() / "mem").string(), bios32 + present},
                              mem_case{(box.dir() / "none").string(), none + present}}) {
        SCOPED_TRACE(c.path);
        std::map<std::string, std::string> e = env();
        e[host::params_variable] += " devmem.path=" + c.path;
        const runner::result r = box.run("tvkrinit", {}, e);
        EXPECT_EQ(r.status, 1) << "no extender in this machine";
        EXPECT_EQ(r.out.rfind(c.report, 0), 0u) << r.out;
        EXPECT_EQ(errors(r), "");
    }
}

// auto with sysfs.path takes linux-sysfs and says so; run as nobody, so that
// a fault could not reach the ports.  The tree is nobody's, so it writes.
TEST_F(on_fake_tree, auto_with_a_tree_runs_on_it_and_says_so)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    unprivileged::give_to_nobody(box.dir());
    tree.give_to(unprivileged::nobody_uid, unprivileged::nobody_gid);
    std::map<std::string, std::string> e = env();
    e[host::method_variable] = "auto";
    const runner::result r = box.run_as_nobody("tvkrchk", {}, e);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errors(r), "tvkrchk: TVK48R_PCI=auto: sysfs.path is set: using linux-sysfs\n");
    EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), "cfg wr 4 00:1f.0 38 v=00000500 st=00 cf=0"), r.trace.end());
}

// A user who may not write the config files (root's, 0644) is refused before
// any access, instead of a sweep whose every write fails unseen.
TEST_F(on_fake_tree, config_files_that_may_not_be_written_refuse_the_run)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    unprivileged::give_to_nobody(box.dir());
    const auto before = snapshot(tree);
    const runner::result r = box.run_as_nobody("tvkrchk", {}, env());
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.trace, lines{});
    EXPECT_NE(errors(r).find("writes to configuration space need root (cannot write " +
                             tree.config(0, 0, 0).string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(tree), before);
}

// Two of our programs never interleave: the second waits for the first.
TEST_F(on_fake_tree, a_program_waits_while_another_holds_the_lock)
{
    const int lock = ::open((box.dir() / host::lock_name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    runner::result r;
    std::thread program([&] { r = box.run("tvkrchk", {}, env()); });
    // The program says once that it waits; until the lock is given back it
    // makes no access.
    const fs::path err = box.dir() / ".stderr";
    for (int i = 0; i < 2000 && runner::read_file(err).find("waiting") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(runner::read_file(err).find("waiting for another TVK48R program"), std::string::npos);
    EXPECT_EQ(runner::read_file(box.dir() / "trace.txt"), "");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    program.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.trace.empty());
}

// --- tvkpause on this machine's console --------------------------------------

// In a child: becomes tvkpause with no backend selected.
// It dumps no core when a signal ends it, and a sanitizer leaves the
// signals of faults to it.
[[noreturn]] void exec_tvkpause(const std::vector<std::string>& args)
{
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0", 1);
    ::unsetenv("TVK48R_STATION");
    ::unsetenv("TVK48R_PCI");
    ::unsetenv("TVK48R_TRACE");
    const std::string path = std::string(TVK48R_BIN_DIR) + "/tvkpause";
    std::vector<char*> argv{const_cast<char*>("tvkpause")};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
}

// tvkpause with its standard input and output on the pseudo-terminal.
void start_tvkpause(pty::session& term, const std::vector<std::string>& args)
{
    term.start([&]() -> int { exec_tvkpause(args); }, true);
}

struct console_case {
    const char* what;
    std::vector<std::string> args;
    std::string prompt;
    std::string typed;  // after the prompt shows
    int signal;         // sent instead of typing when not 0
    int status;         // exit status, when not ended by the signal
};

void PrintTo(const console_case& c, std::ostream* os) { *os << c.what; }

class tvkpause_console : public testing::TestWithParam<console_case> {};

TEST_P(tvkpause_console, keys_typed_and_the_terminal_restored)
{
    const console_case& c = GetParam();
    pty::session term;
    start_tvkpause(term, c.args);
    const std::string shown = term.screen(5000, c.prompt);
    ASSERT_NE(shown.find(c.prompt), std::string::npos) << shown;
    if (c.signal != 0)
        term.signal(c.signal);
    else
        term.type(c.typed);
    EXPECT_EQ(term.screen(1500), "") << "nothing echoed, nothing printed after the prompt";
    const int status = term.wait();
    if (c.signal != 0)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    EXPECT_TRUE(term.restored());
}

INSTANTIATE_TEST_SUITE_P(
    Console, tvkpause_console,
    testing::Values(console_case{"awaited_key", {"1", "5"}, "Press 'Y' to Continue!", "y", 0, 1},
                    console_case{"function_key", {"0", "5"}, "Press 'Q' to Quit!", "\x1bOP", 0, 0},
                    console_case{"sigterm", {"0", "5"}, "Press 'Q' to Quit!", "", SIGTERM, 0},
                    console_case{"sigusr1", {"0", "5"}, "Press 'Q' to Quit!", "", SIGUSR1, 0},
                    console_case{"sigalrm", {"0", "5"}, "Press 'Q' to Quit!", "", SIGALRM, 0},
                    console_case{"sigsegv", {"0", "5"}, "Press 'Q' to Quit!", "", SIGSEGV, 0}),
    [](const testing::TestParamInfo<console_case>& info) { return std::string(info.param.what); });

// One keystroke is taken, whatever its bytes: the key typed after it stays
// for the next program.  Two runs one after the other, `tvkpause 0 5` and
// `tvkpause 0 1`, with the keys typed during the first.
TEST(tvkpause_keystrokes, one_keystroke_taken_and_the_next_key_stays)
{
    struct stroke_case {
        const char* what;
        std::string typed;
        int first, second;  // the runs' statuses
    };
    const stroke_case cases[] = {
        {"q then q", "qq", 1, 1},
        {"x then q", "xq", 0, 1},
        {"utf8 character then q", "\xc3\xa9q", 0, 1},
        {"unknown escape sequence then q", "\x1b[25~q", 0, 1},
        {"alt q then q", "\x1bqq", 0, 1},
        {"function key then q: its second code ends with the run", "\x1bOPq", 0, 1},
    };
    for (const stroke_case& c : cases) {
        SCOPED_TRACE(c.what);
        pty::session term;
        term.start(
            [] {
                int status[2] = {0, 0};
                const std::vector<std::string> args[2] = {{"0", "5"}, {"0", "1"}};
                for (int i = 0; i < 2; ++i) {
                    const pid_t pid = ::fork();
                    if (pid == 0)
                        exec_tvkpause(args[i]);
                    int st = 0;
                    ::waitpid(pid, &st, 0);
                    status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 9;
                }
                return status[0] * 10 + status[1];
            },
            true);
        const std::string shown = term.screen(20000, "Press 'Q' to Quit!");
        ASSERT_NE(shown.find("Press 'Q' to Quit!"), std::string::npos) << shown;
        term.type(c.typed);
        const int status = term.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.first * 10 + c.second);
        EXPECT_TRUE(term.restored());
    }
}

// Stopped, it gives the terminal its mode back (where the stop can be
// caught); continued in the foreground, it takes the terminal again and reads
// keys.  tvkpause runs as a job-control shell starts it: in a process group
// of its own, in the terminal's foreground.
TEST(tvkpause_stopped, gives_the_mode_back_and_takes_it_again)
{
    struct stop_case {
        const char* what;
        int signal;
        bool caught;  // SIGSTOP is not: the shell gives the terminal its own mode
    };
    const stop_case cases[] = {
        {"SIGTSTP", SIGTSTP, true},
        {"SIGTTIN", SIGTTIN, true},
        {"SIGTTOU", SIGTTOU, true},
        {"SIGSTOP", SIGSTOP, false},
    };
    const auto ours = [](const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        pty::channel job_pid;
        pty::session term;
        term.start(
            [&] {
                const pid_t job = ::fork();
                if (job == 0) {
                    ::setpgid(0, 0);
                    if (!pty::within(20000, [] { return ::tcgetpgrp(0) == ::getpgrp(); }))
                        ::_exit(120);
                    exec_tvkpause({"0", "30"});
                }
                ::setpgid(job, job);
                ::tcsetpgrp(0, job);
                job_pid.send(job);
                int st = 0;
                ::waitpid(job, &st, 0);
                return WIFEXITED(st) ? WEXITSTATUS(st) : 9;
            },
            true);
        const pid_t job = job_pid.receive(20000);
        ASSERT_GT(job, 0);
        const std::string shown = term.screen(20000, "Press 'Q' to Quit!");
        ASSERT_NE(shown.find("Press 'Q' to Quit!"), std::string::npos) << shown;
        ASSERT_TRUE(ours(term.mode()));

        ::kill(job, c.signal);
        ASSERT_TRUE(pty::within(20000, [&] { return pty::stopped(job); }));
        if (c.caught)
            EXPECT_TRUE(pty::within(20000, [&] { return term.restored(); }));
        else
            term.set_mode(term.initial());

        ::kill(job, SIGCONT);
        EXPECT_TRUE(pty::within(20000, [&] { return ours(term.mode()); }));
        term.type("q");
        const int status = term.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_TRUE(term.restored());
    }
}

// `echo y | tvkpause 1 5`: keys are the bytes of standard input, and its end
// means no key.
TEST(tvkpause_piped, bytes_are_keys_and_the_end_is_no_key)
{
    struct piped_case {
        const char* input;
        std::vector<std::string> args;
        int status;
    };
    for (const piped_case& c : {piped_case{"y\n", {"1", "5"}, 1}, piped_case{"Q", {"0", "5"}, 1},
                                piped_case{"x", {"0", "5"}, 0}, piped_case{"", {"1", "1"}, 0}}) {
        SCOPED_TRACE(c.input);
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::dup2(::open("/dev/null", O_WRONLY), 1);
            exec_tvkpause(c.args);
        }
        ::close(in[0]);
        const std::string input = c.input;
        ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(in[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    }
}

}  // namespace
