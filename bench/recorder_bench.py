#!/usr/bin/python3
"""What vxt7.Recorder costs per record.

  /usr/bin/python3 bench/recorder_bench.py [RECORDS] [--build DIR] [--runs N]

Figures (medians of N runs, each with a spool of its own in a scratch folder):
  keep(): the wall time of one call (the record committed to the spool, synchronous=FULL),
    while the delivery thread delivers to an SQLite file beside it, and with the target down
    (a PostgreSQL URL whose port takes no connection: the spool alone);
  close(): the time to deliver RECORDS kept records to the SQLite file once they are all spooled;
  update(recorder=) against update() of the same small image on an unpaced simulated device:
    what keeping adds to one update."""
import argparse
import logging
import os
import socket
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import flash_bench  # noqa: E402  (Sim)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("records", nargs="?", type=int, default=500)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vxt7
    logging.getLogger("vxt7").setLevel(logging.ERROR)  # the target-down runs say so each time
    sim_path = os.path.join(args.build, "tools", "simulator", "vxt7-sim")
    work = tempfile.mkdtemp(prefix="vxt7-recorder-bench.")
    firmware_path = os.path.join(work, "fw.bin")
    with open(firmware_path, "wb") as file:
        file.write(bytes((i * 131 + 17) % 255 + 1 for i in range(2 * 0x4000)))
    firmware = vxt7.load_firmware(firmware_path)

    # One real record to keep again and again, each time as a new one (no id).
    sim = flash_bench.Sim(sim_path, work, "dev0", ["--no-pacing"])
    template = vxt7.update(sim.link, firmware, wait=10).to_dict()
    sim.stop()

    figures = {"keep_sqlite": [], "keep_down": [], "drain": [], "plain": [], "recorded": []}
    for run in range(args.runs):
        directory = os.path.join(work, f"run{run}")
        os.makedirs(directory)
        os.environ["XDG_STATE_HOME"] = os.path.join(directory, "state")
        for name, target in (("keep_sqlite", os.path.join(directory, "records.sqlite")),
                             ("keep_down", f"postgresql://bench@127.0.0.1:{closed_port()}/records")):
            calls = []
            recorder = vxt7.Recorder(target)
            for _ in range(args.records):
                record = vxt7.Record(dict(template))
                start = time.perf_counter()
                recorder.keep(record)
                calls.append(time.perf_counter() - start)
            start = time.perf_counter()
            left = recorder.close(wait=0 if name == "keep_down" else 120)
            if name == "keep_sqlite":
                figures["drain"].append(time.perf_counter() - start)
                assert left == 0, left
            figures[name].append(statistics.median(calls))
        recorder = vxt7.Recorder(os.path.join(directory, "records.sqlite"))
        for n in range(10):
            for name, given in (("plain", None), ("recorded", recorder)):
                sim = flash_bench.Sim(sim_path, directory, f"{name}{n}", ["--no-pacing"])
                start = time.perf_counter()
                result = vxt7.update(sim.link, firmware, wait=10, recorder=given).result
                figures[name].append(time.perf_counter() - start)
                sim.stop()
                assert result == "done", result
        recorder.close(wait=60)

    def ms(values):
        return f"{statistics.median(values) * 1000:.3f} ms"

    print(f"{args.records} records a run, {args.runs} runs; medians")
    print(f"keep(), delivering to SQLite meanwhile:  {ms(figures['keep_sqlite'])} per record")
    print(f"keep(), the target down (spool only):    {ms(figures['keep_down'])} per record")
    print(f"close(): delivering {args.records} spooled records:   {ms(figures['drain'])} "
          f"({statistics.median(figures['drain']) / args.records * 1000:.3f} ms per record)")
    plain, recorded = statistics.median(figures["plain"]), statistics.median(figures["recorded"])
    print(f"update() of {firmware.extended_size // 0x4000} blocks, unpaced: {plain * 1000:.1f} ms; with recorder= "
          f"{recorded * 1000:.1f} ms ({(recorded - plain) * 1000:+.1f} ms)")


if __name__ == "__main__":
    main()
