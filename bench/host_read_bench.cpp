// The hardware backend's dword read against a raw pread loop on the same
// sysfs config files: on fake trees built from the real machines' dumps, and
// on this machine's /sys/bus/pci (reads only).
//
// One iteration reads the first 64 bytes of every function as dwords in
// bus/devfn order: host_read through the backend (TVK48R_PCI=linux-sysfs),
// raw_pread with open, pread and close per config file, the system calls
// that libpci's sysfs method makes when it moves from one function to the
// next.  The _one rows make as many reads on the first function alone, with
// its file kept open.  Counter `reads`: the reads of one iteration.  Each row
// is the fastest of its repetitions, which run interleaved at random (the
// machine is shared).  scripts/bench runs this and prints the table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_sysfs.h"
#include "host.h"
#include "pci_link.h"

namespace {

// The backend loads the hardware module of this build, which is not beside
// this executable.
const bool module_chosen = (host::use_pci_module(TVK48R_PCI_MODULE), true);


constexpr int bytes_read = 64;
constexpr int repetitions = 15;

struct function {
    std::uint8_t bus, devfn;
    std::string config;
};

// A tree (a fake one from `dump`, or this machine's with an empty `dump`)
// opened through the hardware backend.
struct tree {
    std::optional<fake::sysfs> fake;
    std::unique_ptr<platform::backend> backend;
    std::vector<function> functions;

    explicit tree(const std::string& dump)
    {
        std::string sysfs = "/sys/bus/pci";
        if (!dump.empty()) {
            fake.emplace(dump);
            sysfs = fake->path();
            ::setenv(host::params_variable, fake->params().c_str(), 1);
        } else {
            ::unsetenv(host::params_variable);
        }
        backend = host::open_hardware("linux-sysfs").value;
        ::unsetenv(host::params_variable);
        if (!backend)
            return;
        std::vector<platform::pci_address> addresses = backend->functions();
        std::sort(addresses.begin(), addresses.end());
        for (const platform::pci_address a : addresses) {
            char name[32];
            std::snprintf(name, sizeof name, "0000:%02x:%02x.%d", a >> 8, (a >> 3) & 0x1F, a & 7);
            functions.push_back({static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                                 sysfs + "/devices/" + name + "/config"});
        }
    }
};

std::string dump_path(const char* name) { return std::string(TVK48R_LSPCI_DIR) + "/" + name; }

bool usable(benchmark::State& state, const tree& t)
{
    if (!t.backend || t.functions.empty()) {
        state.SkipWithError("no sysfs tree to read");
        return false;
    }
    state.counters["reads"] = static_cast<double>(t.functions.size() * (bytes_read / 4));
    return true;
}

void host_read(benchmark::State& state, const std::string& dump)
{
    const tree t(dump);
    if (!usable(state, t))
        return;
    for (auto _ : state)
        for (const function& f : t.functions)
            for (int where = 0; where < bytes_read; where += 4)
                benchmark::DoNotOptimize(t.backend->config_read(4, f.bus, f.devfn, static_cast<std::uint8_t>(where)));
}

void raw_pread(benchmark::State& state, const std::string& dump)
{
    const tree t(dump);
    if (!usable(state, t))
        return;
    for (auto _ : state)
        for (const function& f : t.functions) {
            const int fd = ::open(f.config.c_str(), O_RDONLY);
            for (int where = 0; where < bytes_read; where += 4) {
                std::uint32_t v = 0;
                benchmark::DoNotOptimize(::pread(fd, &v, 4, where));
                benchmark::DoNotOptimize(v);
            }
            ::close(fd);
        }
}

// The same reads on one function only (the first listed), as a tunnel
// sequence makes them: libpci keeps that function's file open, and so does
// the raw loop.
void host_read_one(benchmark::State& state, const std::string& dump)
{
    const tree t(dump);
    if (!usable(state, t))
        return;
    const function& f = t.functions.front();
    for (auto _ : state)
        for (const function& g : t.functions) {
            (void)g;
            for (int where = 0; where < bytes_read; where += 4)
                benchmark::DoNotOptimize(t.backend->config_read(4, f.bus, f.devfn, static_cast<std::uint8_t>(where)));
        }
}

void raw_pread_one(benchmark::State& state, const std::string& dump)
{
    const tree t(dump);
    if (!usable(state, t))
        return;
    const int fd = ::open(t.functions.front().config.c_str(), O_RDONLY);
    for (auto _ : state)
        for (const function& g : t.functions) {
            (void)g;
            for (int where = 0; where < bytes_read; where += 4) {
                std::uint32_t v = 0;
                benchmark::DoNotOptimize(::pread(fd, &v, 4, where));
                benchmark::DoNotOptimize(v);
            }
        }
    ::close(fd);
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void rows(const char* name, const std::string& dump)
{
    using body = void (*)(benchmark::State&, const std::string&);
    const std::pair<const char*, body> kinds[] = {{"host_read/", host_read},
                                                  {"raw_pread/", raw_pread},
                                                  {"host_read_one/", host_read_one},
                                                  {"raw_pread_one/", raw_pread_one}};
    for (const auto& [label, run] : kinds)
        benchmark::RegisterBenchmark((std::string(label) + name).c_str(), run, dump)
            ->Repetitions(repetitions)
            ->ComputeStatistics("min", fastest)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv)
{
    rows("asus-p6t6", dump_path("pciutils-tree-asus-p6t6.txt"));
    rows("fujitsu-p8010", dump_path("pciutils-tree-fujitsu-p8010.txt"));
    rows("this-machine", "");
    // Repetitions interleaved, so that a change in the machine's load falls
    // on both sides of a ratio alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
