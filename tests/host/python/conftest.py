"""vxt7-sim on ptys for the tests of the Python module vxt7."""

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import vxt7

SIM = os.environ.get("VXT7_SIM_PATH", "")
FLASH_TOOL = os.environ.get("VXT7_FLASH_PATH", "")
BLOCK = 0x4000
SOURCE_DIR = Path(__file__).resolve().parents[3]
PACKAGE_DIR = Path(vxt7.__file__).resolve().parents[1]  # where the built package vxt7 is


class Device:
    """A simulated device whose line is `link`; its flash file and log beside it."""

    def __init__(self, directory, name, *extra):
        self.link = str(directory / name)
        self.flash_file = str(directory / (name + ".flash"))
        self.log_file = str(directory / (name + ".log"))
        self.process = subprocess.Popen(
            [SIM, "--link", self.link, "--flash-out", self.flash_file, "--log", self.log_file, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="surrogateescape")
        line = self.process.stdout.readline()
        assert line.startswith("listening on "), line

    def stop(self):
        """Ends it (SIGTERM writes the flash file); returns its flash."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()
        with open(self.flash_file, "rb") as flash:
            return flash.read()

    def log(self):
        with open(self.log_file) as log:
            return log.read()

    def summary(self, name):
        """A count from the log's summary line (after stop), e.g. "reset" or "block"."""
        found = re.search(r"summary:.*?\b" + name + r" (\d+)", self.log())
        return int(found.group(1)) if found else -1

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def devices(tmp_path):
    """devices(name, *sim_options) starts a simulated device; all are ended after the test."""
    started = []

    def start(name="dev", *extra):
        device = Device(tmp_path, name, *extra)
        started.append(device)
        return device

    yield start
    for device in started:
        device.kill()


def image_bytes(size, seed=1):
    """Deterministic firmware bytes with no zeros, so the zero fill is visible."""
    return bytes((i * 131 + seed * 17 + (i >> 8)) % 255 + 1 for i in range(size))


@pytest.fixture
def firmware_file(tmp_path):
    """firmware_file(size) writes a raw binary of `size` bytes and returns its path."""
    def write(size=2 * BLOCK + 100, name="fw.bin", seed=1):
        path = tmp_path / name
        path.write_bytes(image_bytes(size, seed))
        return path
    return write


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def extended(data, fill=b"\0"):
    blocks = max(1, -(-len(data) // BLOCK))
    return data + fill * (blocks * BLOCK - len(data))


def run_python(script, *args, **kwargs):
    """Starts /usr/bin/python3 on `script` with the same module path."""
    return subprocess.Popen([sys.executable, "-c", script, *args], env=dict(os.environ), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def readme_examples():
    """[(name, code)]: the README's Python blocks in "The library and the Python module", each
    named by the file name its docstring starts with (update_all.py)."""
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme.split("\n## The library and the Python module\n", 1)[1].split("\n## ", 1)[0]
    examples = []
    for code in re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M):
        named = re.search(r'^"""(\w+\.py)\b', code, re.M)
        examples.append((named.group(1) if named else f"example{len(examples) + 1}.py", code))
    return examples


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def type_check(tool, *args, cwd, cache=None):
    """Runs mypy or stubtest (Debian's mypy package) on the built package and its stub."""
    found = shutil.which(tool)
    if found is None:
        pytest.fail(f"{tool} is missing: tools/setup.sh installs the package mypy")
    cache_args = ["--cache-dir", str(cache)] if cache else []
    return subprocess.run([found, *cache_args, *args], cwd=cwd, env=dict(os.environ, MYPYPATH=str(PACKAGE_DIR)),
                          capture_output=True, text=True, timeout=240)
