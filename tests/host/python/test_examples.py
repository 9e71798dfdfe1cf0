"""The README's Python examples: strictly typed against the stub, and run against vxt7-sim."""

import os
import subprocess
import sys

import pytest

import vxt7
from conftest import BLOCK, readme_examples, type_check

EXAMPLES = dict(readme_examples())

# Runs an example as a script; list_ports() finds nothing, whatever this machine has plugged in.
RUN_EXAMPLE = r"""
import runpy, sys, vxt7
vxt7.list_ports = lambda: []
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.fixture
def example(tmp_path):
    def write(name):
        path = tmp_path / name
        path.write_text(EXAMPLES[name])
        return path
    return write


def run_example(path, *args, env=None):
    return subprocess.run([sys.executable, "-c", RUN_EXAMPLE, str(path), *args], capture_output=True, text=True,
                          timeout=120, env=env)


def test_every_example_type_checks_strictly(tmp_path, example, mypy_cache):
    assert "update_all.py" in EXAMPLES
    paths = [example(name).name for name in EXAMPLES]
    run = type_check("mypy", "--strict", *paths, cwd=tmp_path, cache=mypy_cache)
    assert run.returncode == 0, run.stdout + run.stderr


def test_update_all_updates_every_port_at_once_and_fails_for_one_bad(devices, firmware_file, example):
    good, bad = devices("good", "--no-pacing"), devices("bad", "--no-pacing", "--wrong-crc")
    run = run_example(example("update_all.py"), str(firmware_file(2 * BLOCK)), good.link, bad.link)
    assert run.returncode == 1, run.stderr
    lines = run.stdout.splitlines()
    assert [line.split()[:2] for line in lines] == [[good.link, "done"], [bad.link, "crc_mismatch"]], run.stdout


def test_update_all_with_no_port_found_says_so(firmware_file, example):
    run = run_example(example("update_all.py"), str(firmware_file(BLOCK)))
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == "update_all.py: no port was found: connect a device or name its port\n", run.stderr


def test_rig_updates_a_unit_without_history_and_keeps_its_record_then_leaves_it_alone(devices, firmware_file,
                                                                                      example, tmp_path, monkeypatch):
    path = firmware_file(2 * BLOCK)
    database = str(tmp_path / "records.sqlite")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))  # the rig's spool and this test's
    env = dict(os.environ, VXT7_DB=database)
    rig = example("rig.py")
    # No database yet: said, and the unit is updated; its record is in the database after.
    first = devices("first", "--no-pacing")
    run = run_example(rig, str(path), first.link, "SN-9", env=env)
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("rig.py: no history of SN-9: "), run.stderr
    [record] = vxt7.history(database)
    assert (record.result, record.station) == ("done", "rig-7")
    assert run.stdout.startswith(f"SN-9: done, record {record.id}: {first.link}: updated"), run.stdout
    # A unit the database knows with this firmware: nothing sent to it.
    with vxt7.Recorder(database, station="line-1") as recorder:
        known = dict(record.to_dict(), id=None, station=None, host=None, started="2026-12-01T10:00:00.000Z",
                     usb={"vid": "0483", "pid": "5740", "serial": "SN-9", "product": "VXT7"})
        recorder.keep(vxt7.Record(known))
    second = devices("second", "--no-pacing")
    run = run_example(rig, str(path), second.link, "SN-9", env=env)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == "SN-9: has this firmware since 2026-12-01T10:00:00.000Z (line-1)\n"
    second.stop()
    assert second.summary("requests") == 0 and len(vxt7.history(database)) == 2
