#!/usr/bin/env python3
"""Checks that two builds write the same files: runs tvkrinit, then tvkrchk,
of each build on its own copy of the same generated stations and compares
what they print, their exit statuses and every file left in the directory.

  same_output.py BUILD_DIR OTHER_BUILD_DIR [N,N,...]
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "station_gen.py")
PROGRAMS = ["tvkrinit", "tvkrchk"]


def run_cycle(build, station, cycle):
    os.makedirs(cycle)
    shutil.copy(station, os.path.join(cycle, "station.json"))
    env = dict(os.environ, TVK48R_STATION="station.json")
    env.pop("TVK48R_TRACE", None)
    shown = []
    for program in PROGRAMS:
        p = subprocess.run([os.path.join(build, program)], cwd=cycle, env=env, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=600)
        shown.append((program, p.returncode, p.stdout, p.stderr))
    return shown


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sizes = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) == 4 else [10, 1000, 4000]
    differ = 0
    with tempfile.TemporaryDirectory() as work:
        for n in sizes:
            station = os.path.join(work, "station-%d.json" % n)
            subprocess.run([sys.executable, GEN, "station", str(n), station], check=True)
            dirs = [os.path.join(work, "%d-%d" % (n, k)) for k in range(2)]
            shown = [run_cycle(os.path.abspath(b), station, d) for b, d in zip(sys.argv[1:3], dirs)]
            names = sorted(set(os.listdir(dirs[0])) | set(os.listdir(dirs[1])))
            bad = [f for f in names if not (os.path.isfile(os.path.join(dirs[0], f)) and
                                            os.path.isfile(os.path.join(dirs[1], f)) and
                                            filecmp.cmp(os.path.join(dirs[0], f), os.path.join(dirs[1], f),
                                                        shallow=False))]
            bad += [p for (p, *a), (_, *b) in zip(*shown) if a != b]
            print("N=%d: %d files%s" % (n, len(names), ", differ: " + " ".join(bad) if bad else ", the same"))
            differ += len(bad)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
