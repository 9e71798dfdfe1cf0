#!/usr/bin/env python3
"""The dashboard's cost to the updates, and its own speed, against paced simulated devices:

  - one device alone without --serve (the base), then with --serve and 20 event-stream clients:
    the device's span (link answer to reset answer) against the line-plus-flash bound;
  - 8 devices with --serve and 20 clients: the tool's wall time against the base's;
  - from the tool's wall-clock stamp in an event to a MutationObserver in headless Chromium
    (same host): the median of 50;
  - idle, no device, 20 clients: the tool's utime + stime over the idle time;
  - SIGINT with 64 clients: until the tool has ended;
  - without --serve: peak memory and the shared libraries the tool loads.

  bench/dashboard_bench.py [--build DIR] [--runs N] [--idle-seconds N]   (update figures: medians of N runs)"""
import argparse
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flash_bench  # noqa: E402  (its simulated devices, spans and bounds)

CLIENTS = 20
DEVICES = 8
IMAGE_SIZE = flash_bench.DEMO_SIZE
TARGETS = {"single": 1.01, "devices": 1.05, "latency_ms": 100, "idle_cpu_s": 0.6, "sigint_ms": 1000}


class Streams:
    """Event-stream clients that read everything they are sent, each on its own thread."""

    def __init__(self, host, port, count):
        self.sockets = []
        self.threads = []
        for _ in range(count):
            connection = socket.create_connection((host, port), timeout=10)
            connection.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")
            first = connection.recv(65536)
            if not first.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"stream refused: {first[:60]!r}")
            connection.settimeout(None)
            thread = threading.Thread(target=self._drain, args=(connection,), daemon=True)
            thread.start()
            self.sockets.append(connection)
            self.threads.append(thread)

    @staticmethod
    def _drain(connection):
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        for connection in self.sockets:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


def dashboard_address(err_path, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(err_path, encoding="utf-8", errors="replace") as err:
                found = re.search(r"^dashboard: http://([\d.]+):(\d+)/$", err.read(), re.M)
        except FileNotFoundError:
            found = None
        if found:
            return found.group(1), int(found.group(2))
        time.sleep(0.01)
    raise RuntimeError(f"no dashboard line in {err_path}")


class Bench:
    def __init__(self, build, idle_seconds):
        self.flash = os.path.join(build, "cli", "vxt7-flash")
        self.sim = os.path.join(build, "tools", "simulator", "vxt7-sim")
        self.idle_seconds = idle_seconds
        self.work = tempfile.mkdtemp(prefix="vxt7-dashboard-bench-")
        self.firmware = os.path.join(self.work, "fw.bin")
        with open(self.firmware, "wb") as out:
            out.write(random.Random(17).randbytes(IMAGE_SIZE))  # the same frames in every run
        self.bound = flash_bench.bound_seconds(flash_bench.blocks_of(IMAGE_SIZE))
        self.figures = {}

    def run_update(self, tag, devices, serve, clients):
        """Runs the tool over `devices` paced devices to its end: (exit, wall s, rusage, spans s)."""
        directory = os.path.join(self.work, tag)
        os.makedirs(directory)
        sims = [flash_bench.Sim(self.sim, directory, f"dev{i}", ["--power-on-delay", "300"]) for i in range(devices)]
        args = ["--quiet"]
        for sim in sims:
            args += ["--port", sim.link]
        if serve:
            args += ["--serve", "127.0.0.1:0"]
        args.append(self.firmware)
        streams = []

        def connect():
            streams.append(Streams(*dashboard_address(os.path.join(directory, tag + ".err")), clients))

        connector = threading.Thread(target=connect) if serve else None
        if connector:
            connector.start()
        code, wall, usage = flash_bench.run_tool(self.flash, args, directory, tag)
        if connector:
            connector.join()
            for group in streams:
                group.close()
        for sim in sims:
            sim.stop()
        spans = [flash_bench.read_span(sim.log)[0] for sim in sims]
        if code != 0:
            raise RuntimeError(f"{tag}: exit {code}: {flash_bench.tool_error(directory, tag)}")
        return code, wall, usage, spans

    def updates(self, runs):
        base, served, eight, base_walls, rss_base, rss_served = [], [], [], [], [], []
        for run in range(runs):
            _, base_wall, base_usage, base_spans = self.run_update(f"base{run}", 1, False, 0)
            _, served_wall, served_usage, served_spans = self.run_update(f"served{run}", 1, True, CLIENTS)
            _, eight_wall, _, _ = self.run_update(f"eight{run}", DEVICES, True, CLIENTS)
            print(f"run {run + 1}: one device without --serve: wall {base_wall:.3f} s, span {base_spans[0]:.3f} s"
                  f" (bound {self.bound:.3f} s), peak RSS {base_usage.ru_maxrss} KiB; with --serve and {CLIENTS}"
                  f" clients: wall {served_wall:.3f} s, span {served_spans[0]:.3f} s, peak RSS"
                  f" {served_usage.ru_maxrss} KiB; {DEVICES} devices with them: wall {eight_wall:.3f} s", flush=True)
            base.append(base_spans[0] / self.bound)
            served.append(served_spans[0] / self.bound)
            eight.append(eight_wall)
            base_walls.append(base_wall)
            rss_base.append(base_usage.ru_maxrss)
            rss_served.append(served_usage.ru_maxrss)
        self.figures["base_single"] = statistics.median(base)
        self.figures["single"] = statistics.median(served)
        self.figures["devices"] = statistics.median(eight) / statistics.median(base_walls)
        self.figures["rss_base_kib"] = statistics.median(rss_base)
        self.figures["rss_served_kib"] = statistics.median(rss_served)

    def watch(self, pattern, serve=True):
        args = [self.flash, "--watch", "--port", pattern, self.firmware]
        if serve:
            args[1:1] = ["--serve", "127.0.0.1:0"]
        err_path = os.path.join(self.work, f"watch{time.monotonic_ns()}.err")
        err = open(err_path, "w")
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        return process, err, err_path

    @staticmethod
    def cpu_seconds(pid):
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def idle_and_sigint(self):
        process, err, err_path = self.watch(os.path.join(self.work, "nothing", "*"))
        host, port = dashboard_address(err_path)
        streams = Streams(host, port, CLIENTS)
        before = self.cpu_seconds(process.pid)
        time.sleep(self.idle_seconds)
        used = self.cpu_seconds(process.pid) - before
        print(f"idle {self.idle_seconds} s, no device, {CLIENTS} clients: utime+stime {used:.3f} s")
        self.figures["idle_cpu_s"] = used * 60 / self.idle_seconds
        more = Streams(host, port, 64 - CLIENTS)
        started = time.monotonic()
        process.send_signal(2)
        process.wait(20)
        ended = (time.monotonic() - started) * 1000
        print(f"SIGINT with 64 clients: ended after {ended:.1f} ms, exit {process.returncode}")
        self.figures["sigint_ms"] = ended
        streams.close()
        more.close()
        err.close()

    def libraries(self):
        process, err, _ = self.watch(os.path.join(self.work, "nothing", "*"), serve=False)
        time.sleep(0.5)
        with open(f"/proc/{process.pid}/maps") as maps:
            libraries = sorted({os.path.basename(line.split()[-1]) for line in maps if ".so" in line})
        process.send_signal(2)
        process.wait(20)
        err.close()
        print("libraries loaded without --serve: " + " ".join(libraries))

    def latency(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        directory = os.path.join(self.work, "latency")
        os.makedirs(directory)
        process, err, err_path = self.watch(os.path.join(directory, "ports", "*"))
        host, port = dashboard_address(err_path)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                         "--user-data-dir=" + os.path.join(directory, "profile"), "--window-size=1920,1080"]:
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(f"http://{host}:{port}/")
            driver.execute_script("""
                window.__lags = [];
                new MutationObserver((changes) => {
                  const now = Date.now();
                  for (const change of changes) {
                    if (change.attributeName === 'data-stamp') window.__lags.push(now - Number(change.target.dataset.stamp));
                  }
                }).observe(document.getElementById('tiles'), {subtree: true, attributes: true,
                                                              attributeFilter: ['data-stamp']});""")
            sim = flash_bench.Sim(self.sim, directory, "dev0", ["--power-on-delay", "300"])
            end = time.monotonic() + 120
            while time.monotonic() < end and len(driver.execute_script("return window.__lags")) < 50:
                time.sleep(0.1)
            lags = driver.execute_script("return window.__lags")[:50]
            sim.stop(30)
        finally:
            driver.quit()
            process.send_signal(2)
            process.wait(20)
            err.close()
        if len(lags) < 50:
            raise RuntimeError(f"only {len(lags)} changes reached the page")
        print(f"event stamp to MutationObserver, {len(lags)} changes: median {statistics.median(lags):.1f} ms,"
              f" max {max(lags)} ms")
        self.figures["latency_ms"] = statistics.median(lags)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(flash_bench.ROOT, "build", "host"))
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3, help="runs of the update cases (medians)")
    options = parser.parse_args()
    flash_bench.become_subreaper()
    bench = Bench(os.path.abspath(options.build), options.idle_seconds)
    bench.updates(max(1, options.runs))
    bench.latency()
    bench.idle_and_sigint()
    bench.libraries()
    f = bench.figures
    rows = [
        ("one device without --serve, span / line-plus-flash bound", f"{f['base_single']:.4f}", ""),
        (f"one device with --serve and {CLIENTS} clients, span / bound", f"{f['single']:.4f}", "<= 1.01"),
        (f"{DEVICES} devices with --serve and {CLIENTS} clients / one without (wall)", f"{f['devices']:.4f}",
         "<= 1.05"),
        ("event stamp to MutationObserver, median of 50", f"{f['latency_ms']:.1f} ms", "<= 100 ms"),
        (f"idle with {CLIENTS} clients, utime+stime per 60 s", f"{f['idle_cpu_s']:.3f} s", "<= 0.6 s"),
        ("SIGINT with 64 clients to exit", f"{f['sigint_ms']:.1f} ms", "<= 1000 ms"),
        ("peak RSS, one device without / with --serve", f"{f['rss_base_kib']} / {f['rss_served_kib']} KiB", ""),
    ]
    print("---- dashboard ----")
    for name, value, goal in rows:
        print(f"{name:<68} {value:<18} {goal}")
    shutil.rmtree(bench.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
