#!/usr/bin/env python3
"""Times vxt7-flash against paced simulated devices (921600 baud, 8E1 = 11 bits a byte,
20 ms to program a block) and compares each span with the least the line and the flash
need for it. Every span runs from the device's first answer (the link) to its answer to
the reset, as the device's own log stamps them, so the wait for the boot loader is out.

  bench/flash_bench.py [RUNS] [--build DIR] [--summary PATH]
      RUNS (default 5) runs of every case; prints each run and the medians, then a table.
  bench/flash_bench.py --span-of LOG --firmware FILE
      the span, bound and ratio of one update recorded in a device log (any tool's)."""
import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BAUD = 921600
BITS_PER_BYTE = 11
PROGRAM_S = 0.020
BLOCK = 16384
DEMO_SIZE = 823388

# Frame sizes on the line: the link (a 4-byte region checksum) answer, a block request
# and its acknowledgement, the verify request and answer, the reset request and answer.
LINK_ANSWER = 15
BLOCK_REQUEST = BLOCK + 11
BLOCK_ACK = 11
VERIFY_REQUEST = 13
VERIFY_ANSWER = 15
RESET_REQUEST = 5
RESET_ANSWER = 5

PR_SET_CHILD_SUBREAPER = 36
MEMORY_BASE = 8 * 1024 * 1024
DEVICES = 8
ALTERED_BLOCKS = (3, 20, 50)

TARGETS = {
    "single": 1.01,
    "devices": 1.05,
    "changed3": 0.08,
    "current": 0.05,
    "erased": 1.03,
}

ANSWER_RE = re.compile(r"^\s*(\d+\.\d+) answer (\d+): (\d+) bytes")
REQUEST_RE = re.compile(r"^\s*(\d+\.\d+) request (\d+): (.*)")
SUMMARY_RE = re.compile(r"^summary: requests (\d+) \(region (\d+), block (\d+), reset (\d+)\)")


def blocks_of(size):
    return (size + BLOCK - 1) // BLOCK


def bound_seconds(blocks):
    """The line and flash time of a whole update's span: every byte at 11 bits, 20 ms a block."""
    line_bytes = (LINK_ANSWER + blocks * (BLOCK_REQUEST + BLOCK_ACK) + VERIFY_REQUEST + VERIFY_ANSWER
                  + RESET_REQUEST + RESET_ANSWER)
    return line_bytes * BITS_PER_BYTE / BAUD + blocks * PROGRAM_S


def read_span(log_path):
    """(span seconds, block requests, summary counts) of one device log. The span runs from
    the first answer (the link's) to the answer to the first reset request that was answered."""
    first_answer = None
    reset_requests = set()
    reset_answer = None
    block_requests = 0
    summary = None
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            answer = ANSWER_RE.match(line)
            if answer:
                at, number = float(answer.group(1)), int(answer.group(2))
                if first_answer is None:
                    first_answer = at
                if number in reset_requests and reset_answer is None:
                    reset_answer = at
                continue
            request = REQUEST_RE.match(line)
            if request:
                kind = request.group(3)
                if kind.startswith("reset:"):
                    reset_requests.add(int(request.group(2)))
                elif kind.startswith("write block "):
                    block_requests += 1
                continue
            found = SUMMARY_RE.match(line)
            if found:
                summary = dict(zip(("requests", "region", "block", "reset"), map(int, found.groups())))
    if first_answer is None or reset_answer is None:
        raise RuntimeError(f"{log_path}: no link answer or no reset answer in the log")
    return reset_answer - first_answer, block_requests, summary


class Sim:
    """One paced simulated device whose tool end is DIR/NAME."""

    def __init__(self, sim_path, directory, name, extra=()):
        self.link = os.path.join(directory, "ports", name)
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        self.log = os.path.join(directory, name + ".log")
        self.flash_out = os.path.join(directory, name + ".flash")
        self.err = open(os.path.join(directory, name + ".err"), "wb")
        self.process = subprocess.Popen(
            [sim_path, "--link", self.link, "--log", self.log, "--flash-out", self.flash_out,
             "--exit-after-reset", *extra],
            stdout=subprocess.PIPE, stderr=self.err)
        deadline = time.monotonic() + 10
        seen = b""
        while b"listening" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"simulator for {self.link} did not start: {seen!r}")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                seen += os.read(self.process.stdout.fileno(), 4096)

    def stop(self, timeout=5):
        """Waits for the simulator to end after the reset; ends it when it doesn't."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(5)
        self.process.stdout.close()
        self.err.close()


def become_subreaper():
    """Orphans of our children become ours, so the tool can be waited for directly."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"flash_bench: prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")


def run_tool(flash_path, args, directory, tag):
    """Runs vxt7-flash to its end: (exit code, wall seconds, rusage).

    A child forked from this interpreter carries the interpreter's resident size in its
    peak (ru_maxrss survives exec), so the tool is started by a small shell that leaves
    it behind; it is then our child (we are its subreaper) and its rusage is its own."""
    env = dict(os.environ, OUT=os.path.join(directory, tag + ".out"), ERR=os.path.join(directory, tag + ".err"))
    started = time.monotonic()
    launcher = subprocess.Popen(["/bin/sh", "-c", '"$@" </dev/null >"$OUT" 2>"$ERR" & echo $!', "sh",
                                 flash_path, *args], stdout=subprocess.PIPE, env=env)
    pid = int(launcher.stdout.read())
    launcher.stdout.close()
    launcher.wait()
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - started
    return os.waitstatus_to_exitcode(status), wall, usage


def tool_error(directory, tag):
    with open(os.path.join(directory, tag + ".err"), "rb") as err:
        lines = err.read().decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else "(nothing on standard error)"


def flash_holds(flash_out, image):
    try:
        with open(flash_out, "rb") as f:
            return f.read(len(image)) == image
    except OSError:
        return False


class Bench:
    def __init__(self, build, runs):
        self.flash = os.path.join(build, "cli", "vxt7-flash")
        self.sim = os.path.join(build, "tools", "simulator", "vxt7-sim")
        for path in (self.flash, self.sim):
            if not os.access(path, os.X_OK):
                sys.exit(f"flash_bench: {path} is missing (build it first)")
        self.runs = runs
        self.work = tempfile.mkdtemp(prefix="vxt7-flash-bench.")
        self.firmware = os.path.join(self.work, "fw.bin")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_demo_firmware.py"), self.firmware,
                        str(DEMO_SIZE)], check=True)
        with open(self.firmware, "rb") as f:
            image = f.read()
        self.size = len(image)
        self.blocks = blocks_of(self.size)
        self.extended = bytes(image) + bytes(self.blocks * BLOCK - self.size)
        self.bound = bound_seconds(self.blocks)
        self.extended_path = self.write("extended.bin", self.extended)
        altered = bytearray(self.extended)
        for block in ALTERED_BLOCKS:
            altered[block * BLOCK + 100] ^= 0xFF
        self.altered_path = self.write("altered.bin", bytes(altered))
        self.failures = []

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=False)
        return path

    def check(self, what, ok, detail):
        if not ok:
            self.failures.append(f"{what}: {detail}")
            print(f"    FAULT {what}: {detail}")
        return ok

    def one_update(self, tag, sim_extra=(), tool_extra=()):
        """One paced device, one run of the tool: (span, rusage, wall, sim log facts)."""
        directory = self.fresh_dir(tag)
        sim = Sim(self.sim, directory, "dev0", sim_extra)
        code, wall, usage = run_tool(self.flash, ["-p", sim.link, *tool_extra, self.firmware], directory, "tool")
        sim.stop()
        self.check(tag, code == 0, f"vxt7-flash exit {code}: {tool_error(directory, 'tool')}")
        self.check(tag, flash_holds(sim.flash_out, self.extended), "the device does not hold the image afterwards")
        span, block_requests, summary = read_span(sim.log)
        return span, usage, wall, block_requests, summary

    def devices(self, tag, count):
        """COUNT paced devices matched by one --port pattern: (wall, cpu seconds, exit code)."""
        directory = self.fresh_dir(tag)
        sims = [Sim(self.sim, directory, f"dev{i}") for i in range(count)]
        code, wall, usage = run_tool(self.flash, ["--port", os.path.join(directory, "ports", "dev*"), self.firmware],
                                     directory, "tool")
        for sim in sims:
            sim.stop()
        self.check(tag, code == 0, f"vxt7-flash exit {code}: {tool_error(directory, 'tool')}")
        holding = sum(flash_holds(sim.flash_out, self.extended) for sim in sims)
        self.check(tag, holding == count, f"{holding} of {count} devices hold the image afterwards")
        return wall, usage.ru_utime + usage.ru_stime

    def run(self):
        limit_kib = (MEMORY_BASE + 2 * len(self.extended)) // 1024
        print(f"image {self.size} bytes -> {self.blocks} blocks ({len(self.extended)} bytes extended); "
              f"{self.runs} runs; line and flash bound of one update's span {self.bound * 1000:.1f} ms")
        rows = {key: [] for key in ("span", "ratio", "beyond", "rss", "wall1", "cpu1", "wall8", "cpu8",
                                    "devices", "changed3", "current", "erased", "changed3_s", "current_s",
                                    "erased_s")}
        for run in range(1, self.runs + 1):
            span, usage, wall, block_requests, _ = self.one_update(f"single{run}")
            ratio = span / self.bound
            beyond_ms = (span - self.bound) / self.blocks * 1000
            rss = usage.ru_maxrss
            self.check(f"single{run}", block_requests == self.blocks,
                       f"{block_requests} block requests for {self.blocks} blocks (resends?)")
            rows["span"].append(span)
            rows["ratio"].append(ratio)
            rows["beyond"].append(beyond_ms)
            rows["rss"].append(rss)
            print(f"run {run}: one update: span {span * 1000:.1f} ms, bound {self.bound * 1000:.1f} ms, "
                  f"ratio {ratio:.4f}, {beyond_ms:.2f} ms a block beyond; tool {wall:.3f} s wall, "
                  f"peak RSS {rss} KiB")

            wall1, cpu1 = self.devices(f"one{run}", 1)
            wall8, cpu8 = self.devices(f"eight{run}", DEVICES)
            rows["wall1"].append(wall1)
            rows["cpu1"].append(cpu1)
            rows["wall8"].append(wall8)
            rows["cpu8"].append(cpu8)
            rows["devices"].append(wall8 / wall1)
            print(f"run {run}: 1 device {wall1:.3f} s wall, {cpu1 * 1000:.0f} ms CPU; {DEVICES} devices "
                  f"{wall8:.3f} s wall, {cpu8 * 1000:.0f} ms CPU; ratio {wall8 / wall1:.4f}")

            cases = (
                ("changed3", f"--changed-only, {len(ALTERED_BLOCKS)} of {self.blocks} blocks altered",
                 ["--flash-in", self.altered_path], ["--changed-only"], len(ALTERED_BLOCKS)),
                ("current", "--skip-if-current, the device holds the image",
                 ["--flash-in", self.extended_path], ["--skip-if-current"], 0),
                ("erased", "--changed-only, erased device", [], ["--changed-only"], self.blocks),
            )
            for key, label, sim_extra, tool_extra, expected_blocks in cases:
                case_span, _, _, block_requests, _ = self.one_update(f"{key}{run}", sim_extra, tool_extra)
                self.check(f"{key}{run}", block_requests == expected_blocks,
                           f"{block_requests} block requests, {expected_blocks} expected")
                rows[key + "_s"].append(case_span)
                rows[key].append(case_span / span)
                print(f"run {run}: {label}: span {case_span * 1000:.1f} ms, "
                      f"ratio to this run's full update {case_span / span:.4f}")

        med = {key: statistics.median(values) for key, values in rows.items()}
        print(f"median over {self.runs} runs:")
        print(f"  one update, first link answer to reset answer: {med['span'] * 1000:.1f} ms")
        print(f"  line at {BAUD} baud 8E1 plus {PROGRAM_S * 1000:.0f} ms flash per block: "
              f"{self.bound * 1000:.1f} ms")
        print(f"  ratio: {med['ratio']:.4f}")
        print(f"  the tool's own time per block beyond the bound: {med['beyond']:.2f} ms")
        print(f"  peak RSS of one update: {med['rss']} KiB (limit {limit_kib} KiB = 8 MiB + 2 x "
              f"{len(self.extended)} bytes)")
        print(f"  1 device: {med['wall1']:.3f} s wall, {med['cpu1'] * 1000:.0f} ms CPU; {DEVICES} devices: "
              f"{med['wall8']:.3f} s wall, {med['cpu8'] * 1000:.0f} ms CPU; wall ratio {med['devices']:.4f}")
        print(f"  --changed-only, {len(ALTERED_BLOCKS)} blocks altered: {med['changed3_s'] * 1000:.1f} ms, "
              f"ratio {med['changed3']:.4f}")
        print(f"  --skip-if-current, up to date: {med['current_s'] * 1000:.1f} ms, ratio {med['current']:.4f}")
        print(f"  --changed-only, erased device: {med['erased_s'] * 1000:.1f} ms, ratio {med['erased']:.4f}")

        table = [
            ("one update: span / line+flash bound", f"{med['ratio']:.4f}", f"<= {TARGETS['single']}",
             med["ratio"] <= TARGETS["single"]),
            ("one update: tool's ms per block beyond bound", f"{med['beyond']:.2f}", "-", None),
            ("peak RSS of one update (KiB)", f"{med['rss']}", f"<= {limit_kib}", med["rss"] <= limit_kib),
            (f"{DEVICES} devices / 1 device, wall", f"{med['devices']:.4f}", f"<= {TARGETS['devices']}",
             med["devices"] <= TARGETS["devices"]),
            ("CPU ms, 1 device / 8 devices", f"{med['cpu1'] * 1000:.0f} / {med['cpu8'] * 1000:.0f}", "-", None),
            (f"--changed-only, {len(ALTERED_BLOCKS)} blocks / full", f"{med['changed3']:.4f}",
             f"<= {TARGETS['changed3']}", med["changed3"] <= TARGETS["changed3"]),
            ("--skip-if-current, current / full", f"{med['current']:.4f}", f"<= {TARGETS['current']}",
             med["current"] <= TARGETS["current"]),
            ("--changed-only, erased / full", f"{med['erased']:.4f}", f"<= {TARGETS['erased']}",
             med["erased"] <= TARGETS["erased"]),
            ("faults seen (exit codes, flash contents, block counts)", f"{len(self.failures)}", "0",
             not self.failures),
        ]
        print_table(table)
        summary = {"ratio": f"{med['ratio']:.4f}", "beyond_ms": f"{med['beyond']:.2f}", "rss_kib": med["rss"],
                   "limit_kib": limit_kib}
        return summary, not self.failures


def print_table(table):
    widths = [max(len(str(row[i])) for row in table + [("figure", "value", "target", "met")]) for i in range(3)]
    header = ("figure", "value", "target")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)) + "  met")
    for row in table:
        met = "-" if row[3] is None else ("yes" if row[3] else "no")
        print("  ".join(str(c).ljust(w) for c, w in zip(row[:3], widths)) + "  " + met)


def span_of(log_path, firmware):
    blocks = blocks_of(os.path.getsize(firmware))
    span, block_requests, _ = read_span(log_path)
    bound = bound_seconds(blocks)
    # One line the shell reads: span ms, bound ms, ratio, ms a block beyond, block requests, blocks.
    print(f"{span * 1000:.1f} {bound * 1000:.1f} {span / bound:.4f} {(span - bound) / blocks * 1000:.2f} "
          f"{block_requests} {blocks}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--summary", help="write the single-update ratio and memory here, one 'key value' a line")
    parser.add_argument("--span-of", metavar="LOG")
    parser.add_argument("--firmware", help="with --span-of: the image the update wrote")
    options = parser.parse_args()
    if options.span_of:
        if not options.firmware:
            parser.error("--span-of needs --firmware")
        span_of(options.span_of, options.firmware)
        return 0
    if options.runs < 1:
        parser.error("runs must be at least 1")
    become_subreaper()
    bench = Bench(os.path.abspath(options.build), options.runs)
    summary, clean = bench.run()
    if options.summary:
        with open(options.summary, "w") as f:
            for key, value in summary.items():
                f.write(f"{key} {value}\n")
    if clean:
        shutil.rmtree(bench.work, ignore_errors=True)
    else:
        print(f"faults in {len(bench.failures)} checks; logs kept in {bench.work}")
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
