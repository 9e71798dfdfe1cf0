"""The README's Python examples: strictly typed against the stub, and run against vxt7-sim."""

import subprocess
import sys

import pytest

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


def run_example(path, *args):
    return subprocess.run([sys.executable, "-c", RUN_EXAMPLE, str(path), *args], capture_output=True, text=True,
                          timeout=120)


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
