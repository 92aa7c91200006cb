// Cost of the bus scan: pci_init on the largest real machine's dump and on
// a generated station of 8 buses x 32 devices x 8 functions, against the
// simulator's own cost of the same configuration reads.
//
// Counters of each pci_init row: `reads`, the configuration reads the scan
// made (from the platform trace of one run); `minimum`, the reads that the
// function pass and the bridge pass require for what the station holds;
// `records`, the device records made.  The raw row replays the scan's reads
// straight into the station, past the platform layer and the PCI BIOS
// routines.  scripts/bench runs this and prints the table.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <pci>

#include "platform.h"
#include "scan_model.h"
#include "station_backend.h"
#include "station_parts.h"

namespace {

using builders::json;

// Buses 1 to 7 behind bridges 00:00.1 to 00:00.7; every other devfn of
// buses 0 to 7 holds a function of a multi-function device.
json generated_station()
{
    const builders::cfg nic = builders::cfg(0x8086, 0x10D3, 0x020000).set(0x10, 0xFEB00000, 4).set(0x3D, 1);
    const builders::cfg nic0 = builders::cfg(nic).set(0x0E, 0x80);
    json root = json::array();
    for (int bus = 0; bus < 8; ++bus)
        for (int dev = 0; dev < 32; ++dev)
            for (int fn = 0; fn < 8; ++fn) {
                if (bus == 0 && dev == 0 && fn > 0)
                    root.push_back(builders::root_function(0, 0, fn, builders::bridge(0, fn, fn, 0x01)));
                else
                    root.push_back(builders::root_function(bus, dev, fn, fn == 0 ? nic0 : nic));
            }
    return {{"root", root}};
}

std::unique_ptr<platform::backend> load(const json& doc)
{
    auto s = builders::station_backend(doc, "bench");
    if (!s) {
        std::fprintf(stderr, "scan_bench: %s\n", s.error.c_str());
        std::exit(1);
    }
    return std::move(s.value);
}

// What pci_init prints goes to /dev/null while a benchmark runs.
class quiet_stdout {
public:
    quiet_stdout()
    {
        std::fflush(stdout);
        std::cout.flush();
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~quiet_stdout()
    {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

struct measured {
    std::unique_ptr<platform::backend> machine;
    std::vector<builders::config_read> reads;
    std::uint64_t minimum = 0;
    std::size_t records = 0;
};

// One traced scan of the station: its reads, the minimum and the records.
measured prepare(const json& doc)
{
    measured m;
    m.machine = load(doc);
    platform::install(m.machine.get());
    scan_model::reset();
    platform::trace_capture(true);
    {
        quiet_stdout q;
        pci_init();
    }
    m.reads = builders::config_reads(platform::trace_take());
    platform::trace_capture(false);
    std::vector<int> buses;
    scan_model::scanned_buses(&pci_root, buses);
    m.minimum = scan_model::minimum_reads(*m.machine, buses);
    for (const pci_dev* d = pci_devices; d; d = d->next)
        ++m.records;
    scan_model::reset();
    return m;
}

void pci_init_bench(benchmark::State& state, measured* m)
{
    platform::install(m->machine.get());
    quiet_stdout q;
    for (auto _ : state) {
        state.PauseTiming();
        scan_model::reset();
        state.ResumeTiming();
        pci_init();
    }
    scan_model::reset();
    state.counters["reads"] = static_cast<double>(m->reads.size());
    state.counters["minimum"] = static_cast<double>(m->minimum);
    state.counters["records"] = static_cast<double>(m->records);
}

void raw_bench(benchmark::State& state, measured* m)
{
    for (auto _ : state)
        for (const builders::config_read& r : m->reads)
            benchmark::DoNotOptimize(m->machine->config_read(r.width, r.bus, r.devfn, r.where));
    state.counters["reads"] = static_cast<double>(m->reads.size());
}

}  // namespace

int main(int argc, char** argv)
{
    static measured dump = prepare({{"lspci", std::string(TVK48R_LSPCI_DIR) + "/pciutils-tree-asus-p6t6.txt"}});
    static measured generated = prepare(generated_station());
    benchmark::RegisterBenchmark("pci_init/asus-p6t6", pci_init_bench, &dump)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("raw_cfg_read/asus-p6t6", raw_bench, &dump)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pci_init/8x32x8", pci_init_bench, &generated)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("raw_cfg_read/8x32x8", raw_bench, &generated)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    platform::install(nullptr);
    return 0;
}
