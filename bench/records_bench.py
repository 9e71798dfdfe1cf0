#!/usr/bin/env python3
"""The records' figures: what recording adds to an update, records per second from many
processes through the tool's own spool and delivery code, and the queries over a million rows,
for an SQLite file (synchronous=FULL) and a PostgreSQL server with its default settings.

  bench/records_bench.py [RUNS] [--build DIR] [--rows N] [--processes P] [--records R]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flash_bench  # noqa: E402

ROOT = flash_bench.ROOT


def as_server_user(command):
    return ["runuser", "-u", "postgres", "--"] + command if os.geteuid() == 0 else command


class Postgres:
    """A server of our own with PostgreSQL's defaults (fsync on), on a loopback port."""

    def __init__(self):
        self.bindir = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True,
                                     check=True).stdout.strip()
        self.dir = tempfile.mkdtemp(prefix="vxpgb")
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        self.port = flash_bench_port()
        subprocess.run(as_server_user([f"{self.bindir}/initdb", "-D", f"{self.dir}/data", "-U", "postgres",
                                       "--auth=trust", "-E", "UTF8"]), check=True, capture_output=True)
        subprocess.run(as_server_user([f"{self.bindir}/pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log",
                                       "-w", "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} "
                                       f"-c unix_socket_directories={self.dir}", "start"]),
                       check=True, capture_output=True)

    def url(self, database="postgres"):
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def sql(self, statement, database="postgres"):
        return subprocess.run([f"{self.bindir}/psql", "-X", "-q", "-At", "-h", self.dir, "-p", str(self.port), "-U",
                               "postgres", "-d", database, "-c", statement], capture_output=True, text=True,
                              check=True).stdout.strip()

    def stop(self):
        subprocess.run(as_server_user([f"{self.bindir}/pg_ctl", "-D", f"{self.dir}/data", "-m", "fast", "-w",
                                       "stop"]), capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def flash_bench_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fsync_ms(directory, count=200):
    path = os.path.join(directory, "fsync.probe")
    times = []
    with open(path, "wb") as f:
        for _ in range(count):
            f.write(b"x" * 4096)
            started = time.perf_counter()
            os.fsync(f.fileno())
            times.append(time.perf_counter() - started)
    os.remove(path)
    return statistics.median(times) * 1000


def sqlite_count(path):
    import sqlite3
    with sqlite3.connect(path) as db:
        return db.execute("SELECT count(*), count(DISTINCT id) FROM updates").fetchone()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--processes", type=int, default=16)
    parser.add_argument("--records", type=int, default=500)
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vxt7-records-bench.")
    os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
    load = os.path.join(work, "records_load")
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", ROOT, os.path.join(ROOT, "bench", "records_load.cpp"),
                    os.path.join(options.build, "records", "libvxt7_records.a"),
                    os.path.join(options.build, "flash", "libvxt7_flash_firmware.a"),
                    os.path.join(options.build, "engine", "libvxt7_engine.a"), "-lsqlite3", "-lpq", "-lpthread",
                    "-o", load], check=True)
    flash = os.path.join(options.build, "cli", "vxt7-flash")
    server = Postgres()
    figures = []
    try:
        print(f"fsync of 4 KiB on this disk ({work}): median {fsync_ms(work):.2f} ms")

        # 1. One paced update with and without --db: the device's span against the line-plus-flash
        #    bound, and the whole process's wall time (it includes the wait for delivery at exit).
        flash_bench.become_subreaper()
        bench = flash_bench.Bench(options.build, options.runs)
        targets = {"none": None, "sqlite": os.path.join(work, "update.sqlite"), "postgresql": server.url()}
        for name, target in targets.items():
            ratios, walls = [], []
            for run in range(options.runs):
                extra = ["--db", target] if target else []
                span, _, wall, _, _ = bench.one_update(f"{name}{run}", tool_extra=extra)
                ratios.append(span / bench.bound)
                walls.append(wall)
            figures.append((f"update, --db {name}: span / line-plus-flash bound", f"{statistics.median(ratios):.4f}"))
            figures.append((f"update, --db {name}: whole process (s)", f"{statistics.median(walls):.3f}"))
            print(f"--db {name}: ratios {' '.join(f'{r:.4f}' for r in ratios)}; "
                  f"process {' '.join(f'{w:.3f}' for w in walls)} s")
        if bench.failures:
            print("FAULTS:", *bench.failures, sep="\n  ")
        rows = sqlite_count(targets["sqlite"])[0]
        print(f"rows after the updates: sqlite {rows}, postgresql {server.sql('SELECT count(*) FROM updates')}")

        # 2. P processes x R records each, at once, through one spool.
        for name in ("sqlite", "postgresql"):
            if name == "sqlite":
                target = os.path.join(work, "load.sqlite")
            else:
                server.sql("CREATE DATABASE load")
                target = server.url("load")
            started = time.monotonic()
            workers = [subprocess.Popen([load, "deliver", target, str(options.records)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True) for _ in range(options.processes)]
            codes = [(w.communicate(), w.returncode)[1] for w in workers]
            wall = time.monotonic() - started
            import sqlite3
            spool = os.path.join(os.environ["XDG_STATE_HOME"], "vxt7-flash", "spool.sqlite")
            with sqlite3.connect(spool) as db:
                left = db.execute("SELECT count(*) FROM spool").fetchone()[0]
            stored = sqlite_count(target) if name == "sqlite" else tuple(
                int(x) for x in server.sql("SELECT count(*), count(DISTINCT id) FROM updates", "load").split("|"))
            total = options.processes * options.records
            print(f"{name}: {options.processes} x {options.records} records in {wall:.2f} s; stored {stored[0]} "
                  f"({stored[1]} distinct) of {total}; left in the spool {left}; worker exit codes {sorted(set(codes))}")
            figures.append((f"records/s, {options.processes} processes, {name}", f"{total / wall:.0f}"))

        # 3. The queries over ROWS rows, warm (each run once before it is timed).
        sqlite_target = os.path.join(work, "million.sqlite")
        server.sql("CREATE DATABASE million")
        for name, target in (("sqlite", sqlite_target), ("postgresql", server.url("million"))):
            started = time.monotonic()
            subprocess.run([load, "fill", target, str(options.rows)], check=True)
            print(f"{name}: filled {options.rows} rows in {time.monotonic() - started:.1f} s")
            if name == "postgresql":
                server.sql("VACUUM ANALYZE updates", "million")
            for query, args, timed in (("history --serial", ["history", "--serial", "SN00004242"], 7),
                                       ("stats --by station", ["stats", "--by", "station"], 3)):
                command = [flash, *args, "--db", target]
                subprocess.run(command, capture_output=True, check=True)
                walls, out_rows = [], 0
                for _ in range(timed):
                    started = time.monotonic()
                    done = subprocess.run(command, capture_output=True, text=True, check=True)
                    walls.append(time.monotonic() - started)
                    out_rows = len(done.stdout.splitlines()) - 1
                print(f"{name}: {query}: {' '.join(f'{w * 1000:.0f}' for w in walls)} ms; {out_rows} rows out")
                figures.append((f"{query} over {options.rows} rows, {name} (ms)",
                                f"{statistics.median(walls) * 1000:.0f}"))
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("---- records: medians ----")
    for name, value in figures:
        print(f"{name:<64} {value}")


if __name__ == "__main__":
    main()
