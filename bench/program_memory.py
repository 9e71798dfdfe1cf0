#!/usr/bin/env python3
"""Sets builds of vxt7-flash side by side for what a run costs without --serve: the peak RSS
of one update against the paced simulated device, and an idle watch's VmHWM and the shared
objects it maps. Each round runs every build once, in turn, so a busy moment falls on all.

  bench/program_memory.py NAME=PROGRAM [NAME=PROGRAM ...] [--runs N] [--build DIR]

PROGRAM is a vxt7-flash binary (one of an earlier commit's build, say); DIR is the build whose
vxt7-sim is used (default build/host)."""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flash_bench  # noqa: E402  (the simulated device and the way a run is measured)

IDLE_SECONDS = 3


def idle_watch(program, directory, firmware):
    """VmHWM (KiB) of a watch that finds no device, and the names of the objects it maps."""
    process = subprocess.Popen([program, "--watch", "--port", os.path.join(directory, "nothing-*"), firmware],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(IDLE_SECONDS)
        with open(f"/proc/{process.pid}/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        with open(f"/proc/{process.pid}/maps") as maps:
            objects = sorted({os.path.basename(line.split()[-1]) for line in maps if ".so" in line})
    finally:
        process.terminate()
        process.wait()
    return peak, objects


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+", metavar="NAME=PROGRAM")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(flash_bench.ROOT, "build", "host"))
    args = parser.parse_args()
    programs = []
    for given in args.programs:
        name, _, path = given.partition("=")
        if not name or not os.access(path, os.X_OK):
            sys.exit(f"program_memory: {given!r}: want NAME=PROGRAM, an executable vxt7-flash")
        programs.append((name, path))

    flash_bench.become_subreaper()
    bench = flash_bench.Bench(args.build, args.runs)
    peaks = {name: [] for name, _ in programs}
    for run in range(1, args.runs + 1):
        for name, path in programs:
            bench.flash = path
            _, usage, _, _, _ = bench.one_update(f"{name}-{run}")
            peaks[name].append(usage.ru_maxrss)
            print(f"run {run}: {name}: one update, peak RSS {usage.ru_maxrss} KiB", flush=True)
    if bench.failures:
        sys.exit("program_memory: " + "; ".join(bench.failures))

    print()
    print("| build | one update, peak RSS (median, range) | idle watch VmHWM | shared objects mapped |")
    print("|---|---|---|---|")
    for name, path in programs:
        peak, objects = idle_watch(path, bench.fresh_dir(f"idle-{name}"), bench.firmware)
        runs = peaks[name]
        print(f"| {name} | {statistics.median(runs):.0f} KiB ({min(runs)}–{max(runs)}) | {peak} KiB | "
              f"{len(objects)}: {' '.join(objects)} |")


if __name__ == "__main__":
    main()
