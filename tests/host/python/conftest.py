"""vxt7-sim on ptys for the tests of the Python module vxt7."""

import os
import re
import signal
import subprocess
import sys

import pytest

SIM = os.environ.get("VXT7_SIM_PATH", "")
FLASH_TOOL = os.environ.get("VXT7_FLASH_PATH", "")
BLOCK = 0x4000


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
