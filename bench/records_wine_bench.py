#!/usr/bin/env python3
"""vxt7-flash.exe's records under Wine (run from bench/records_wine_bench.sh, which starts the
prefix and its wineserver): what --db adds to one paced update (span / line-plus-flash bound,
SQLite and PostgreSQL, medians of RUNS), records per second from a Windows build of
bench/records_load.cpp (P processes x R records through one spool), and one whole
`history --serial` process over N rows beside the same exe's `--version`.

  bench/records_wine_bench.py [RUNS] --exe DIR [--windows-build DIR] [--host-build DIR]
                              [--rows N] [--processes P] [--records R]
DIR holds the zip's stripped vxt7-flash.exe and libpq.dll."""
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
import records_bench  # noqa: E402

ROOT = flash_bench.ROOT
COM = 120  # COM ports of this benchmark's own


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine_run(args, env=None):
    """A whole process under Wine: (exit code, wall seconds, stdout)."""
    started = time.monotonic()
    done = subprocess.run(["wine", *args], capture_output=True, text=True, env=env)
    return done.returncode, time.monotonic() - started, done.stdout, done.stderr


def one_update(bench, exe, tag, extra):
    """One paced device on a COM port of the prefix: the span / bound of its update."""
    directory = bench.fresh_dir(tag)
    sim = flash_bench.Sim(bench.sim, directory, "dev0")
    com = os.path.join(os.environ["WINEPREFIX"], "dosdevices", f"com{COM}")
    if os.path.lexists(com):
        os.unlink(com)
    os.symlink(os.path.realpath(sim.link), com)
    code, wall, _, err = wine_run([exe, "--port", f"COM{COM}", *extra, windows_path(bench.firmware)])
    sim.stop()
    os.unlink(com)
    bench.check(tag, code == 0, f"vxt7-flash.exe exit {code}: {err.strip().splitlines()[-1:]}")
    bench.check(tag, flash_bench.flash_holds(sim.flash_out, bench.extended), "the device does not hold the image")
    span, _, _ = flash_bench.read_span(sim.log)
    return span, wall


def build_windows_load(windows_build, work):
    """bench/records_load.cpp for Windows, statically linked like vxt7-flash.exe."""
    cache = subprocess.run(["grep", "-h", "VXT7_SQLITE_DIR", os.path.join(windows_build, "CMakeCache.txt")],
                           capture_output=True, text=True, check=True).stdout
    sqlite_dir = cache.split("=", 1)[1].strip()
    out = os.path.join(work, "records_load.exe")
    subprocess.run(["i686-w64-mingw32-g++-posix", "-O2", "-std=c++20", "-I", ROOT,
                    "-I", os.path.join(windows_build, "flash", "header-only"), "-I", sqlite_dir,
                    os.path.join(ROOT, "bench", "records_load.cpp"),
                    os.path.join(windows_build, "records", "libvxt7_records.a"),
                    os.path.join(windows_build, "flash", "libvxt7_flash_firmware.a"),
                    os.path.join(windows_build, "engine", "libvxt7_engine.a"),
                    os.path.join(sqlite_dir, "sqlite3-i686-w64-mingw32.o"),
                    "-static", "-static-libgcc", "-static-libstdc++", "-ladvapi32", "-o", out], check=True)
    return out


def libpq_beside(exe_dir, work):
    """libpq.dll beside records_load.exe, where the records code looks for it."""
    shutil.copy(os.path.join(exe_dir, "libpq.dll"), os.path.join(work, "libpq.dll"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--windows-build", default=os.path.join(ROOT, "build", "windows"))
    parser.add_argument("--host-build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--records", type=int, default=250)
    parser.add_argument("--parts", default="123", help="which of the three to run (default all)")
    options = parser.parse_args()
    if not os.environ.get("WINEPREFIX"):
        sys.exit("records_wine_bench: run it from bench/records_wine_bench.sh (a Wine prefix and its server)")
    exe = os.path.join(options.exe, "vxt7-flash.exe")
    work = tempfile.mkdtemp(prefix="vxt7-records-wine-bench.")
    server = records_bench.Postgres()
    figures = []
    try:
        # 1. One paced update with and without --db.
        flash_bench.become_subreaper()
        bench = flash_bench.Bench(options.host_build, options.runs)
        ratios = {}
        for name, target in () if "1" not in options.parts else (("none", None), ("sqlite", windows_path(os.path.join(work, "update.sqlite"))),
                             ("postgresql", server.url())):
            ratios[name] = []
            for run in range(options.runs):
                span, wall = one_update(bench, exe, f"{name}{run}", ["--db", target] if target else [])
                ratios[name].append(span / bench.bound)
                print(f"--db {name} run {run}: span / bound {span / bench.bound:.4f}, process {wall:.2f} s")
        if bench.failures:
            print("FAULTS:", *bench.failures, sep="\n  ")
        plain = statistics.median(ratios["none"]) if ratios else 0
        if ratios:
            figures.append(("update, no --db: span / bound", f"{plain:.4f}"))
        for name in ("sqlite", "postgresql") if ratios else ():
            with_db = statistics.median(ratios[name])
            figures.append((f"update, --db {name}: span / bound", f"{with_db:.4f}"))
            figures.append((f"update, --db {name}: (span / bound) / (without --db)", f"{with_db / plain:.4f}"))

        # 2. P processes x R records at once through the prefix's one spool.
        load = build_windows_load(options.windows_build, work)
        libpq_beside(options.exe, work)
        for name in ("sqlite", "postgresql") if "2" in options.parts else ():
            if name == "sqlite":
                target = windows_path(os.path.join(work, "load.sqlite"))
            else:
                server.sql("CREATE DATABASE load")
                target = server.url("load")
            started = time.monotonic()
            workers = [subprocess.Popen(["wine", load, "deliver", target, str(options.records)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                       for _ in range(options.processes)]
            ended = [(w.communicate(), w.returncode) for w in workers]
            wall = time.monotonic() - started
            codes = [code for _, code in ended]
            # A worker exits 1 when records of the target are still spooled at its end, others'
            # included; what counts is what the database holds.
            for (out, err), code in ended:
                if code not in (0, 1) or (code == 1 and "records:" in err):
                    print(f"worker exit {code}: {err.strip()[-300:]}")
            if name == "sqlite":
                stored = records_bench.sqlite_count(os.path.join(work, "load.sqlite"))
            else:
                stored = tuple(int(x) for x in server.sql("SELECT count(*), count(DISTINCT id) FROM updates",
                                                          "load").split("|"))
            total = options.processes * options.records
            print(f"{name}: {options.processes} x {options.records} records in {wall:.2f} s; stored {stored[0]} "
                  f"({stored[1]} distinct) of {total}; worker exit codes {sorted(set(codes))}")
            figures.append((f"records/s, {options.processes} Windows processes, {name}", f"{total / wall:.0f}"))

        # 3. One whole history process over ROWS rows, beside --version.
        if "3" not in options.parts:
            return print_figures(figures)
        linux_load = os.path.join(work, "records_load")
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", ROOT, os.path.join(ROOT, "bench", "records_load.cpp"),
                        os.path.join(options.host_build, "records", "libvxt7_records.a"),
                        os.path.join(options.host_build, "flash", "libvxt7_flash_firmware.a"),
                        os.path.join(options.host_build, "engine", "libvxt7_engine.a"),
                        "-lsqlite3", "-lpq", "-lpthread", "-o", linux_load], check=True)
        rows_file = os.path.join(work, "rows.sqlite")
        subprocess.run([linux_load, "fill", rows_file, str(options.rows)], check=True)
        for label, args in (("--version", ["--version"]),
                            (f"history --serial over {options.rows} rows",
                             ["history", "--serial", "SN00004242", "--db", windows_path(rows_file)])):
            wine_run([exe, *args])
            walls = []
            for _ in range(7):
                code, wall, out, err = wine_run([exe, *args])
                if code != 0:
                    print(f"FAULT {label}: exit {code}: {err.strip()}")
                walls.append(wall)
            print(f"{label}: {' '.join(f'{w * 1000:.0f}' for w in walls)} ms")
            figures.append((f"whole process, {label} (ms)", f"{statistics.median(walls) * 1000:.0f}"))
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print_figures(figures)


def print_figures(figures):
    print("---- records under Wine: medians ----")
    for name, value in figures:
        print(f"{name:<64} {value}")


if __name__ == "__main__":
    main()
