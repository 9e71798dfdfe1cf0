#!/usr/bin/python3
"""Times the Python module vxt7 against paced simulated devices, beside vxt7-flash, with the
spans read off the device's own log as bench/flash_bench.py reads them (first link answer to
reset answer, against the line-plus-flash bound of the default image).

  /usr/bin/python3 bench/python_bench.py [RUNS] [--build DIR]

Figures (medians of RUNS): one update's span / bound for vxt7-flash and for vxt7.update, the
same with an event callback that does a little work, and four devices updated from four
Python threads against one device alone (wall time of the update calls)."""
import argparse
import faulthandler
import signal
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import flash_bench  # noqa: E402  (Sim, read_span, bound_seconds)

THREADS = 4
TARGETS = {"cli": 1.005, "python": 1.01, "threads": 1.05}


def little_work(events):
    """A callback such as a test rig's: keeps a line for each event and a running total."""
    total = [0]

    def on_event(event):
        total[0] += event.bytes_done
        events.append(f"{event.port} {event.kind} {event.phase} {event.blocks_done}/{event.blocks_total}")
    return on_event


class PythonBench:
    def __init__(self, build, runs):
        sys.path.insert(0, os.path.join(build, "python"))
        import vxt7
        self.vxt7 = vxt7
        self.flash = os.path.join(build, "cli", "vxt7-flash")
        self.sim = os.path.join(build, "tools", "simulator", "vxt7-sim")
        for path in (self.flash, self.sim):
            if not os.access(path, os.X_OK):
                sys.exit(f"python_bench: {path} is missing (build it first)")
        self.runs = runs
        self.work = tempfile.mkdtemp(prefix="vxt7-python-bench.")
        self.firmware_path = os.path.join(self.work, "fw.bin")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_demo_firmware.py"), self.firmware_path,
                        str(flash_bench.DEMO_SIZE)], check=True)
        self.firmware = vxt7.load_firmware(self.firmware_path)
        with open(self.firmware_path, "rb") as f:
            image = f.read()
        self.blocks = flash_bench.blocks_of(len(image))
        self.extended = image + bytes(self.blocks * flash_bench.BLOCK - len(image))
        self.bound = flash_bench.bound_seconds(self.blocks)
        self.faults = []
        self.serial = 0

    def sims(self, count):
        self.serial += 1
        directory = os.path.join(self.work, f"case{self.serial}")
        os.makedirs(directory)
        return [flash_bench.Sim(self.sim, directory, f"dev{i}") for i in range(count)]

    def finish(self, tag, sims, results):
        spans = []
        for sim, result in zip(sims, results):
            sim.stop()
            if result != "done":
                self.faults.append(f"{tag}: {sim.link} ended {result}")
            if not flash_bench.flash_holds(sim.flash_out, self.extended):
                self.faults.append(f"{tag}: {sim.link} does not hold the image")
            spans.append(flash_bench.read_span(sim.log)[0])
        return spans

    def cli_span(self):
        sims = self.sims(1)
        code = subprocess.run([self.flash, "-q", "-p", sims[0].link, self.firmware_path]).returncode
        return self.finish("vxt7-flash", sims, ["done" if code == 0 else f"exit {code}"])[0]

    def python_span(self, on_event=None):
        sims = self.sims(1)
        record = self.vxt7.update(sims[0].link, self.firmware, on_event=on_event)
        return self.finish("vxt7.update", sims, [record.result])[0]

    def threads_wall(self, count):
        sims = self.sims(count)
        start = time.monotonic()
        with ThreadPoolExecutor(count) as pool:
            records = list(pool.map(lambda sim: self.vxt7.update(sim.link, self.firmware), sims))
        wall = time.monotonic() - start
        self.finish(f"{count} threads", sims, [r.result for r in records])
        return wall

    def run(self):
        print(f"default image: {self.blocks} blocks; line and flash bound of one span {self.bound * 1000:.1f} ms; "
              f"{self.runs} runs")
        rows = {key: [] for key in ("cli", "python", "callback", "one", "four", "events")}
        for run in range(1, self.runs + 1):
            cli = self.cli_span()
            plain = self.python_span()
            events = []
            with_callback = self.python_span(little_work(events))
            one = self.threads_wall(1)
            four = self.threads_wall(THREADS)
            rows["cli"].append(cli / self.bound)
            rows["python"].append(plain / self.bound)
            rows["callback"].append(with_callback / self.bound)
            rows["one"].append(one)
            rows["four"].append(four)
            rows["events"].append(len(events))
            print(f"run {run}: vxt7-flash span {cli * 1000:.1f} ms ({cli / self.bound:.4f}); vxt7.update "
                  f"{plain * 1000:.1f} ms ({plain / self.bound:.4f}); with a callback ({len(events)} events) "
                  f"{with_callback * 1000:.1f} ms ({with_callback / self.bound:.4f}); 1 thread {one:.3f} s, "
                  f"{THREADS} threads {four:.3f} s ({four / one:.4f})")
        med = {key: statistics.median(values) for key, values in rows.items()}
        threads = med["four"] / med["one"]
        table = [
            ("one update: span / line+flash bound, vxt7-flash", f"{med['cli']:.4f}", f"<= {TARGETS['cli']}"),
            ("one update: span / line+flash bound, vxt7.update", f"{med['python']:.4f}", f"<= {TARGETS['python']}"),
            (f"the same with a callback doing a little work ({med['events']:.0f} events)", f"{med['callback']:.4f}",
             "no measurable cost"),
            (f"{THREADS} devices from {THREADS} Python threads / 1 device, wall", f"{threads:.4f}",
             f"<= {TARGETS['threads']}"),
            ("faults seen (results, flash contents)", f"{len(self.faults)}", "0"),
        ]
        width = max(len(row[0]) for row in table)
        print(f"median over {self.runs} runs:")
        for figure, value, target in table:
            print(f"  {figure.ljust(width)}  {value.ljust(8)}  {target}")
        for fault in self.faults:
            print(f"  FAULT {fault}")
        return not self.faults


def main():
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    options = parser.parse_args()
    if options.runs < 1:
        parser.error("runs must be at least 1")
    return 0 if PythonBench(os.path.abspath(options.build), options.runs).run() else 1


if __name__ == "__main__":
    sys.exit(main())
