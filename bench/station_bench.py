#!/usr/bin/env python3
"""Benchmark of the simulated station's file layer (run by scripts/bench-station).

For each station size: whole-process runs of tvkrchk (load, sweep, write back)
beside a python3 json load + dump round trip and `jq .` of the same file,
interleaved; then tvkrinit beside tvkrchk on the same stations; then the lspci
import of generated dumps and the demo cycle.
With --against, the same programs of a second build run interleaved too, for a
before/after table from one run.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

RSS_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "station_gen.py")
PY_ROUND_TRIP = "import json,sys; d=json.load(open(sys.argv[1])); json.dump(d, open(sys.argv[2], 'w'), indent=2)"
DEMO_SCRIPT = os.path.join(HERE, "..", "scripts", "demo")


def demo_cycle():
    """The program runs of scripts/demo: its `run` lines, without comments."""
    steps = []
    with open(DEMO_SCRIPT) as f:
        for line in f:
            words = line.split("#")[0].split()
            if len(words) > 1 and words[0] == "run":
                steps.append(words[1:])
    return steps


def run(argv, env=None, cwd=None, stdout=None):
    """Runs argv to its end; returns (seconds, peak RSS in bytes, CPU seconds).

    The peak RSS comes from /usr/bin/time: a child forked from this Python
    process would count the parent's pages in its own peak.  The CPU time
    (user and system) is the program's and that of /usr/bin/time around it."""
    rss_file = os.path.join(RSS_DIR, "rss")
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, env=env, cwd=cwd, stdout=out,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if stdout:
        out.close()
    if p.returncode < 0 or p.returncode >= 124:  # killed, or the platform refused
        sys.exit("station_bench.py: %s ended with status %d" % (" ".join(argv), p.returncode))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, usage.ru_utime + usage.ru_stime


class series:
    def __init__(self, name):
        self.name, self.times, self.rss, self.cpu = name, [], 0, []

    def add(self, sample):
        self.times.append(sample[0])
        self.rss = max(self.rss, sample[1])

    def median(self):
        return statistics.median(self.times)


def ms(s):
    return "%.1f" % (s * 1000)


def mb(b):
    return "%.1f" % (b / 1e6)


def station_env(path):
    env = dict(os.environ)
    env["TVK48R_STATION"] = path
    env.pop("TVK48R_TRACE", None)
    return env


def bench_sizes(args, work, builds):
    print("## Whole-process run on an N-function station (ms; %d runs each, interleaved)\n" % args.runs)
    head = "| N | file MB | program | median | min | peak RSS MB | RSS / file | / python | / jq |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for n in args.sizes:
        station = os.path.join(work, "station-%d.json" % n)
        subprocess.run([sys.executable, GEN, "station", str(n), station], check=True)
        env = station_env(station)
        run([os.path.join(builds[0][1], "tvkrchk")], env=env)  # the file as the station writes it
        size = os.path.getsize(station)
        out = os.path.join(work, "out.json")
        tools = [(series("tvkrchk " + label), [os.path.join(d, "tvkrchk")], env, None) for label, d in builds]
        py = series("python3 json")
        jq = series("jq .")
        tools += [(py, [sys.executable, "-c", PY_ROUND_TRIP, station, out], None, None),
                  (jq, ["jq", ".", station], None, out)]
        for _ in range(args.runs):
            for s, argv, e, o in tools:
                s.add(run(argv, env=e, stdout=o))
        for s, _, _, _ in tools:
            ratio = lambda other: "%.2f" % (s.median() / other.median())
            print("| %d | %s | %s | %s | %s | %s | %.2f | %s | %s |" % (
                n, mb(size), s.name, ms(s.median()), ms(min(s.times)), mb(s.rss), s.rss / size, ratio(py),
                ratio(jq)))
    print()


def bench_init(args, work, builds):
    print("## tvkrinit beside tvkrchk on an N-function station (ms; %d runs each, interleaved)\n" % args.runs)
    print("Each run on a fresh copy of the station in an emptied directory (copied outside the timing): tvkrinit")
    print("scans every bus, finds the four extenders and writes their snapshot and structure files.\n")
    print("| N | build | tvkrinit median | min | tvkrchk median | min | tvkrinit / tvkrchk | tvkrinit / N=%d |"
          % args.inits[0])
    print("|---|---|---|---|---|---|---|---|")
    first = {}
    for n in args.inits:
        station = os.path.join(work, "station-%d.json" % n)
        subprocess.run([sys.executable, GEN, "station", str(n), station], check=True)
        run([os.path.join(builds[0][1], "tvkrchk")], env=station_env(station))  # as the station writes it
        pairs = [(series(label + " tvkrinit"), series(label + " tvkrchk"), d) for label, d in builds]
        cycle = os.path.join(work, "init")

        def fresh():
            shutil.rmtree(cycle, ignore_errors=True)
            os.makedirs(cycle)
            shutil.copy(station, os.path.join(cycle, "station.json"))
            return station_env(os.path.join(cycle, "station.json"))

        for _, _, d in pairs:  # a run that fails would time its error path
            subprocess.run([os.path.join(d, "tvkrinit")], env=fresh(), cwd=cycle, check=True,
                           stdout=subprocess.DEVNULL)
        for _ in range(args.runs):
            for init, chk, d in pairs:
                for s, program in ((init, "tvkrinit"), (chk, "tvkrchk")):
                    s.add(run([os.path.join(d, program)], env=fresh(), cwd=cycle))
        for (label, _), (init, chk, _) in zip(builds, pairs):
            first.setdefault(label, init)
            print("| %d | %s | %s | %s | %s | %s | %.2f | %.2f |" % (
                n, label, ms(init.median()), ms(min(init.times)), ms(chk.median()), ms(min(chk.times)),
                init.median() / chk.median(), init.median() / first[label].median()))
        os.remove(station)
    print()


def bench_import(args, work, builds):
    print("## lspci import: tvkrchk on a station that names an N-function dump (ms; %d runs each)\n" % args.runs)
    print("| N | dump MB | build | median | min | peak RSS MB | median / N=%d |" % args.imports[0])
    print("|---|---|---|---|---|---|---|")
    results = {}
    for n in args.imports:
        dump = os.path.join(work, "dump-%d.txt" % n)
        subprocess.run([sys.executable, GEN, "lspci", str(n), dump], check=True)
        station = os.path.join(work, "import-%d.json" % n)
        series_of = [series(label) for label, _ in builds]
        for _ in range(args.runs):
            for s, (_, d) in zip(series_of, builds):
                with open(station, "w") as f:
                    f.write('{ "lspci": "dump-%d.txt" }\n' % n)
                s.add(run([os.path.join(d, "tvkrchk")], env=station_env(station)))
        for s in series_of:
            results[(n, s.name)] = s
            base = results[(args.imports[0], s.name)]
            print("| %d | %s | %s | %s | %s | %s | %.1f |" % (
                n, mb(os.path.getsize(dump)), s.name, ms(s.median()), ms(min(s.times)), mb(s.rss),
                s.median() / base.median()))
    print()


def bench_demo(args, work, builds):
    steps = demo_cycle()
    print("## Demo cycle: the %d program runs of scripts/demo on a copy of stations/demo.json (ms; %d runs each)\n"
          % (len(steps), args.runs))
    print("The builds take turns step by step, each on its own copy. CPU: user and system time; the rest of a")
    print("run's time is mostly waiting for the write-back's fsync calls.\n")
    print("| build | median | min | CPU median | CPU min |")
    print("|---|---|---|---|---|")
    source = os.path.join(HERE, "..", "stations")
    series_of = [series(label) for label, _ in builds]
    for _ in range(args.runs):
        cycles = []
        for k in range(len(builds)):
            cycle = os.path.join(work, "demo-%d" % k)
            shutil.rmtree(cycle, ignore_errors=True)
            os.makedirs(cycle)
            shutil.copy(os.path.join(source, "demo.json"), os.path.join(cycle, "station.json"))
            cycles.append(cycle)
        totals = [0.0] * len(builds)
        cpus = [0.0] * len(builds)
        for step in steps:
            for k, (_, d) in enumerate(builds):
                env = station_env(os.path.join(cycles[k], "station.json"))
                elapsed, _, cpu = run([os.path.join(d, step[0])] + step[1:], env=env, cwd=cycles[k])
                totals[k] += elapsed
                cpus[k] += cpu
        for s, total, cpu in zip(series_of, totals, cpus):
            s.times.append(total)
            s.cpu.append(cpu)
    for s in series_of:
        print("| %s | %s | %s | %s | %s |" % (s.name, ms(s.median()), ms(min(s.times)), ms(statistics.median(s.cpu)),
                                             ms(min(s.cpu))))
    print()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="directory of the built programs")
    p.add_argument("--against", help="directory of another build's programs, run interleaved")
    p.add_argument("--work", required=True, help="scratch directory (emptied)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=[10, 100, 1000, 10000])
    p.add_argument("--inits", type=lambda s: [int(x) for x in s.split(",")],
                   default=[1000, 2000, 4000, 10000, 50000, 100000])
    p.add_argument("--imports", type=lambda s: [int(x) for x in s.split(",")], default=[1000, 10000])
    p.add_argument("--only", choices=["sizes", "init", "import", "demo"], help="run one part only")
    args = p.parse_args()
    builds = [("this build", os.path.abspath(args.bin))] + (
        [("against", os.path.abspath(args.against))] if args.against else [])
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    global RSS_DIR
    RSS_DIR = args.work
    for part, bench in (("sizes", bench_sizes), ("init", bench_init), ("import", bench_import), ("demo", bench_demo)):
        if args.only in (None, part):
            bench(args, args.work, builds)


if __name__ == "__main__":
    main()
