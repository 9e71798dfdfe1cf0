"""vxt7.update against vxt7-sim over ptys: outcomes, the record, events, errors in callbacks."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

import vxt7
from conftest import BLOCK, FLASH_TOOL, crc16_modbus, extended, image_bytes


def test_whole_update_writes_the_flash_and_the_record_is_the_command_lines(devices, firmware_file, tmp_path):
    path = firmware_file(2 * BLOCK + 100)
    data = path.read_bytes()
    firmware = vxt7.load_firmware(path)
    assert (firmware.format, firmware.size, firmware.extended_size) == ("bin", len(data), 3 * BLOCK)
    assert firmware.sha256 == hashlib.sha256(data).hexdigest()
    assert firmware.image_sha256 == hashlib.sha256(extended(data)).hexdigest()
    assert firmware.crc == crc16_modbus(extended(data))

    device = devices("dev", "--no-pacing")
    record = vxt7.update(device.link, firmware, wait=10)
    assert (record.ok, record.result, record.exit_code, record.blocks, record.resends) == (True, "done", 0, 3, 0)
    assert record.local_crc == record.remote_crc == firmware.crc
    assert record.usb is None and record.firmware == {"path": str(path), "format": "bin", "size": len(data),
                                                      "extended_size": 3 * BLOCK, "sha256": firmware.sha256,
                                                      "image_sha256": firmware.image_sha256}
    assert record.before_crc is None
    assert record.message == device.link + ": updated, verified (CRC 0x%04x) and restarted" % firmware.crc
    assert device.stop()[:3 * BLOCK] == extended(data)
    assert device.summary("reset") == 1

    # The command line writes the same record: the same keys, the same values but for times.
    other = devices("cli", "--no-pacing")
    records = tmp_path / "records.jsonl"
    subprocess.run([FLASH_TOOL, "-q", "-p", other.link, "--json", str(records), str(path)], check=True,
                   timeout=60)
    written = json.loads(records.read_text())
    ours = record.to_dict()
    # The command line's record also names itself and its station (id, station, host).
    assert set(written) - set(ours) == {"id", "station", "host"} and set(ours) <= set(written)
    assert set(ours["seconds"]) == set(written["seconds"])
    for key in ("seconds", "started", "port"):
        ours.pop(key), written.pop(key)
    for key in ("id", "station", "host"):
        written.pop(key)
    assert ours == written
    # Its attributes are the record's keys, each a copy.
    assert all(getattr(record, key) == value for key, value in record.to_dict().items())
    record.firmware["size"] = 0
    assert record.firmware["size"] == len(data)


# (name, simulator options, update options, result, reset requests)
OUTCOMES = [
    ("crc mismatch: never reset", ["--wrong-crc"], {}, "crc_mismatch", 0),
    ("verify only, current device", ["--flash-in", "{fw}"], {"verify_only": True}, "verified", 0),
    ("skip if current", ["--flash-in", "{fw}"], {"skip_if_current": True, "no_reset": True}, "up_to_date", 0),
    ("no device within the wait", ["--power-on-delay", "60000"], {"wait": 0.3}, "no_device", 0),
    ("dropped acknowledgement, resent", ["--ignore-request", "3"], {"block_timeout": 0.2}, "done", 1),
    ("unanswered after the retries", ["--ignore-request", "3,4,5"], {"block_timeout": 0.1, "retries": 2},
     "no_answer", 0),
]


@pytest.mark.parametrize("name,sim,options,result,resets", OUTCOMES, ids=[row[0] for row in OUTCOMES])
def test_outcomes_are_records_and_check_raises(devices, firmware_file, name, sim, options, result, resets):
    path = firmware_file(2 * BLOCK)
    device = devices("dev", "--no-pacing", *[arg.replace("{fw}", str(path)) for arg in sim])
    record = vxt7.update(device.link, str(path), **options)
    assert record.result == result, record.message
    assert record.ok == (result in ("done", "verified", "up_to_date"))
    device.stop()
    assert device.summary("reset") == resets
    if result == "crc_mismatch":
        assert record.exit_code == 6 and record.remote_crc != record.local_crc
        assert "was not reset" in record.message
    if name.startswith("dropped"):
        assert record.resends == 1 and record.blocks == 2


def test_check_raises_update_failed_with_the_record(devices, firmware_file):
    device = devices("dev", "--no-pacing", "--wrong-crc")
    with pytest.raises(vxt7.UpdateFailed) as failed:
        vxt7.update(device.link, firmware_file(BLOCK), check=True)
    assert failed.value.record.result == "crc_mismatch"
    assert isinstance(failed.value, vxt7.Error)
    # Good updates pass check=True, and a port that cannot be opened is a record too.
    assert vxt7.update(devices("good", "--no-pacing").link, firmware_file(BLOCK), check=True).ok
    assert vxt7.update("/dev/vxt7-no-such-port", firmware_file(BLOCK)).result == "port_error"


def hex_record(address, data, kind=0):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


# (name, file contents, flash_size, the line named or None, text in the message)
BAD_FILES = [
    ("empty", b"", vxt7.DEFAULT_FLASH_SIZE, None, "empty file"),
    ("bad checksum on line 2", (hex_record(0, [0x08, 0x00], 4) + hex_record(0x8000, [1, 2, 3])[:-3] + "00\n"
                                 + ":00000001FF\n").encode(), vxt7.DEFAULT_FLASH_SIZE, 2, "line 2"),
    ("larger than the flash", image_bytes(3 * BLOCK), 2 * BLOCK, None, "too large"),
    ("rounds up past the flash", image_bytes(BLOCK + 1), BLOCK + 10, None, "rounds up"),
]


@pytest.mark.parametrize("name,contents,flash_size,line,text", BAD_FILES, ids=[row[0] for row in BAD_FILES])
def test_bad_firmware_files_raise_before_any_port_is_opened(tmp_path, name, contents, flash_size, line, text):
    path = tmp_path / "fw"
    path.write_bytes(contents)
    with pytest.raises(vxt7.FirmwareError) as error:
        vxt7.load_firmware(path, flash_size)
    assert isinstance(error.value, ValueError) and error.value.line == line
    assert text in str(error.value) and str(path) in str(error.value)
    # update() refuses it the same way: had it opened the port, a missing one would be a record.
    with pytest.raises(vxt7.FirmwareError):
        vxt7.update("/dev/vxt7-no-such-port", path, flash_size=flash_size)


def test_unreadable_files_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        vxt7.load_firmware(tmp_path / "missing.bin")
    with pytest.raises(IsADirectoryError):
        vxt7.update("/dev/vxt7-no-such-port", tmp_path)
    firmware = vxt7.load_firmware(tmp_path.joinpath("big.bin").write_bytes(image_bytes(3 * BLOCK)) and
                                  tmp_path / "big.bin")
    with pytest.raises(vxt7.FirmwareError):
        vxt7.update("/dev/vxt7-no-such-port", firmware, flash_size=2 * BLOCK)


def test_events_come_in_order_on_the_updating_thread(devices, firmware_file):
    import threading
    device = devices("dev", "--no-pacing")
    events = []
    threads = set()

    def on_event(event):
        events.append(event)
        threads.add(threading.get_ident())

    record = vxt7.update(device.link, firmware_file(3 * BLOCK), on_event=on_event)
    assert record.result == "done" and threads == {threading.get_ident()}
    assert all(event.port == device.link for event in events)
    steps = [(e.kind, e.phase) for e in events if e.kind not in ("log", "block")]
    assert steps == [("waiting", "link"), ("linked", "link"), ("phase", "program"), ("phase", "verify"),
                     ("phase", "reset"), ("finished", "reset")]
    blocks = [e for e in events if e.kind == "block"]
    assert [(e.blocks_done, e.blocks_total, e.bytes_done, e.bytes_total) for e in blocks] == [
        (n, 3, n * BLOCK, 3 * BLOCK) for n in (1, 2, 3)]
    assert all(e.rate > 0 for e in blocks)
    program = next(e for e in events if e.kind == "phase" and e.phase == "program")
    assert (program.blocks_total, program.bytes_total) == (3, 3 * BLOCK)
    logs = [e.text for e in events if e.kind == "log"]
    assert "REMOTE DEVICE LINK ESTABLISHED" in logs and "CRCs match" in logs
    assert sum("- SENT - - OK" in line for line in logs) == 3
    assert events[-1].record is record


def hold(link):
    """Another process with the line open, once it says so."""
    holder = subprocess.Popen(["/bin/sh", "-c", 'exec 3<>"$0"; echo ready; exec sleep 60', link],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "ready\n"
    return holder


def test_a_held_port_is_one_held_event_then_the_update_once_it_is_let_go(devices, firmware_file):
    import threading
    device = devices("dev", "--no-pacing")
    holder = hold(device.link)
    events = []

    def on_event(event):
        events.append(event)
        if event.kind == "held":
            threading.Timer(0.5, holder.kill).start()

    try:
        record = vxt7.update(device.link, firmware_file(BLOCK), wait=30, on_event=on_event)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    assert record.result == "done", record.message
    held = [e for e in events if e.kind == "held"]
    assert len(held) == 1 and held[0].text.endswith(f"(pid {holder.pid}) to release {device.link}"), held
    assert [e.kind for e in events[:2]] == ["held", "waiting"]


def test_a_port_still_held_after_the_wait_is_a_port_error_naming_the_holder(devices, firmware_file):
    device = devices("dev", "--no-pacing")
    holder = hold(device.link)
    try:
        record = vxt7.update(device.link, firmware_file(BLOCK), wait=0.5)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    assert record.result == "port_error"
    assert f"(pid {holder.pid}) still holds {device.link} after 1 s" in record.message
    device.stop()
    assert device.summary("requests") == 0


def test_a_device_that_is_no_tty_is_a_port_error_at_once(firmware_file):
    # Every process has /dev/null open: it must not be waited for as a held port.
    with open("/dev/null", "rb"):
        events = []
        record = vxt7.update("/dev/null", firmware_file(BLOCK), wait=30, on_event=events.append)
    assert record.result == "port_error"
    assert "/dev/null is not a serial port" in record.message
    assert "held" not in [e.kind for e in events]


def test_an_exception_in_the_callback_ends_the_update_at_once(devices, firmware_file):
    device = devices("dev", "--no-pacing")
    raised = RuntimeError("stop here")
    seen = []

    def on_event(event):
        seen.append(event.kind)
        if event.kind == "block" and event.blocks_done == 2:
            raise raised

    with pytest.raises(RuntimeError) as error:
        vxt7.update(device.link, firmware_file(4 * BLOCK), on_event=on_event)
    assert error.value is raised
    assert seen[-1] == "block" and "finished" not in seen
    # The port is free again at once: closed, not exclusive, unlocked.
    assert vxt7.update(device.link, firmware_file(BLOCK, seed=2), wait=5).result == "done"
    device.stop()
    assert device.summary("reset") == 1  # only the second update's
    assert device.summary("block") <= 3 + 1  # the first stopped after its third block at most


def test_time_in_the_callback_never_counts_against_a_time_out(devices, firmware_file):
    import time
    # The second block's acknowledgement comes in two halves 0.5 s apart; the callback, which runs
    # while the device works on that block, takes 0.4 s; the block's time-out is 0.3 s.
    device = devices("dev", "--no-pacing", "--split-answer", "3:500")

    def slow(event):
        if event.kind == "block" and event.blocks_done == 1:
            time.sleep(0.4)

    record = vxt7.update(device.link, firmware_file(3 * BLOCK), block_timeout=0.3, retries=0, on_event=slow)
    assert (record.result, record.resends) == ("done", 0), record.message


# The library names no front end's options: each front end words the next step itself.
# (name, simulator options or None for no device, Python's options, the command line's, Python's words,
# the command line's)
NEXT_STEPS = [
    ("no such port", None, {}, [], "check the cable, or list ports with vxt7.list_ports()",
     "check the cable, or list ports with --list-ports"),
    ("verify only, other firmware", ["--no-pacing"], {"verify_only": True}, ["--verify-only"],
     "does not hold this firmware; run again without verify_only to update it",
     "does not hold this firmware; run again without --verify-only to update it"),
]


@pytest.mark.parametrize("name,sim,options,cli_options,python_words,cli_words", NEXT_STEPS,
                         ids=[row[0] for row in NEXT_STEPS])
def test_each_front_end_words_the_next_step_itself(devices, firmware_file, tmp_path, name, sim, options,
                                                   cli_options, python_words, cli_words):
    path = firmware_file(BLOCK)
    port = devices("dev", *sim).link if sim is not None else str(tmp_path / "no-such-port")
    seen = []
    record = vxt7.update(port, path, wait=10, on_event=lambda event: seen.append(event.record), **options)
    assert record.message.endswith(python_words) and "--" not in record.message, record.message
    assert seen[-1].message == record.message
    run = subprocess.run([FLASH_TOOL, "-p", port, "--wait", "10", *cli_options, str(path)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == record.exit_code and cli_words in run.stderr, run.stderr


NOT_UTF8_SCRIPT = """
import json, sys, vxt7
ports = []
record = vxt7.update(sys.argv[1], sys.argv[2], wait=10, on_event=lambda event: ports.append(event.port))
listed = [(port.path, port.usb.serial, port.usb.product) for port in vxt7.list_ports()]
print(json.dumps({"record": record.to_dict(), "message": record.message, "event_ports": sorted(set(ports)),
                  "listed": listed}))
"""


def test_names_and_usb_strings_that_are_not_utf8_give_a_valid_record(devices, firmware_file, tmp_path):
    """A port name, a firmware file name and the device's USB strings with bytes that are not
    UTF-8 (the USB identity from a preloaded stand-in for libserialport's list): the update
    runs as any other, and the Record, its events and the port list hold U+FFFD for them."""
    (tmp_path / "r1").mkdir()
    device = devices(os.fsdecode(b"r1/dev\xff"), "--no-pacing")
    path = firmware_file(name=os.fsdecode(b"f\xe9.bin"))
    env = dict(os.environ, LD_PRELOAD=os.environ["VXT7_FAKE_USB_LIBRARY"],
               VXT7_FAKE_USB_PORT=os.path.realpath(device.link))
    env = {key.encode(): value.encode() for key, value in env.items()}
    env[b"VXT7_FAKE_USB_SERIAL"] = b"SN\xff42"
    env[b"VXT7_FAKE_USB_PRODUCT"] = b"VXT7 \xc3(Boot"
    result = subprocess.run([sys.executable, "-c", NOT_UTF8_SCRIPT, device.link, str(path)], env=env,
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.decode("utf-8"))  # strict: every string is valid UTF-8
    port = str(tmp_path / "r1") + "/dev\ufffd"
    record = seen["record"]
    assert (record["result"], record["port"], record["firmware"]["path"]) == ("done", port,
                                                                              str(tmp_path) + "/f\ufffd.bin")
    assert (record["usb"]["serial"], record["usb"]["product"]) == ("SN\ufffd42", "VXT7 \ufffd(Boot")
    assert seen["message"].startswith(port + ": updated")
    assert seen["event_ports"] == [port]
    assert seen["listed"] == [[os.path.realpath(device.link), "SN\ufffd42", "VXT7 \ufffd(Boot"]]
    assert device.stop()[:BLOCK] == path.read_bytes()[:BLOCK]
