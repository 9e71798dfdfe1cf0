"""Several updates at once, cancel tokens, and Ctrl+C in a process of its own."""

import signal
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import vxt7
from conftest import BLOCK, extended, run_python


def test_four_devices_from_four_threads_run_at_once(devices, firmware_file):
    path = firmware_file(2 * BLOCK)
    firmware = vxt7.load_firmware(path)
    sims = [devices(f"dev{n}") for n in range(4)]  # paced: each update takes about half a second
    order = []
    lock = threading.Lock()

    def on_event(event):
        if event.kind in ("linked", "finished"):
            with lock:
                order.append((event.kind, event.port))

    with ThreadPoolExecutor(4) as pool:
        records = list(pool.map(lambda sim: vxt7.update(sim.link, firmware, on_event=on_event), sims))
    assert [r.result for r in records] == ["done"] * 4
    assert [r.port for r in records] == [sim.link for sim in sims]
    # Had one update held the GIL, the next could not have linked before it finished.
    kinds = [kind for kind, _ in order]
    assert kinds[:4] == ["linked"] * 4, order
    for sim in sims:
        assert sim.stop()[:2 * BLOCK] == extended(path.read_bytes())


def test_cancel_from_another_thread_and_a_later_update_is_not_touched(devices, firmware_file):
    device = devices("dev", "--after-reset", "boot")
    path = firmware_file(4 * BLOCK)
    cancel = vxt7.Cancel()
    first_block = threading.Event()
    threading.Thread(target=lambda: first_block.wait(30) and cancel.set(), daemon=True).start()

    def on_event(event):
        if event.kind == "block":
            first_block.set()

    with pytest.raises(vxt7.UpdateFailed) as failed:
        vxt7.update(device.link, path, on_event=on_event, cancel=cancel, check=True)
    assert failed.value.record.result == "interrupted" and failed.value.record.exit_code == 130
    assert cancel.is_set()
    # A token stays set: an update given it ends at once, without a frame sent.
    assert vxt7.update(device.link, path, cancel=cancel).result == "interrupted"
    # A fresh one (or none) is not woken by the old stop.
    assert vxt7.update(device.link, firmware_file(BLOCK, name="small.bin"), cancel=vxt7.Cancel()).result == "done"
    device.stop()
    assert device.summary("reset") == 1


# The child updates two devices (this thread and another), gets SIGINT during the block
# phase, then updates again. MODE: default (KeyboardInterrupt), own (the script's handler,
# which does not raise), ignore (SIGINT ignored: nothing stops); own-later and ignore-later
# set theirs on the main thread once both updates have sent their first block.
CHILD = r"""
import ctypes, signal, sys, threading, time, vxt7
mode, fw, main_port, other_port, again_port = sys.argv[1:]
handled = []
def own(*_):
    handled.append(1)
if mode == "own":
    signal.signal(signal.SIGINT, own)
elif mode == "ignore":
    signal.signal(signal.SIGINT, signal.SIG_IGN)

libc = ctypes.CDLL(None)
libc.sigaction.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
def c_handler():
    action = ctypes.create_string_buffer(256)  # struct sigaction: the handler comes first
    assert libc.sigaction(signal.SIGINT, None, action) == 0
    return ctypes.c_void_p.from_buffer(action).value

def set_later():
    if mode == "own-later":
        signal.signal(signal.SIGINT, own)
        pythons = c_handler()
        deadline = time.monotonic() + 10
        while c_handler() == pythons and time.monotonic() < deadline:  # until the module is in front again
            time.sleep(0.01)
    elif mode == "ignore-later":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        time.sleep(1)  # longer than the module takes to look again: it must leave SIG_IGN alone

firmware = vxt7.load_firmware(fw)
started = threading.Barrier(2)
def note(event):
    if event.kind == "block" and event.blocks_done == 1:
        if event.port == main_port:
            set_later()  # the other update waits at the barrier meanwhile
        try:
            started.wait(30)
        except threading.BrokenBarrierError:
            pass
        if event.port == main_port:
            print("ready", flush=True)
other = {}
thread = threading.Thread(target=lambda: other.update(record=vxt7.update(other_port, firmware, on_event=note)))
thread.start()
try:
    print("main", vxt7.update(main_port, firmware, on_event=note).result, flush=True)
except KeyboardInterrupt:
    print("main KeyboardInterrupt", flush=True)
thread.join()
print("other", other["record"].result, flush=True)
print("handled", len(handled), flush=True)
print("again", vxt7.update(again_port, fw, wait=10).result, flush=True)
"""

# (name, mode, main thread's result, other thread's, the script's handler calls)
SIGINT_CASES = [
    ("default", "default", "main KeyboardInterrupt", "other interrupted", "handled 0"),
    ("own handler", "own", "main interrupted", "other interrupted", "handled 1"),
    ("ignore", "ignore", "main done", "other done", "handled 0"),
    ("own handler, set after the first block", "own-later", "main interrupted", "other interrupted", "handled 1"),
    ("ignore, set after the first block", "ignore-later", "main done", "other done", "handled 0"),
]


@pytest.mark.parametrize("name,mode,main,other,handled", SIGINT_CASES, ids=[row[0] for row in SIGINT_CASES])
def test_ctrl_c_stops_every_update_and_chains_pythons_handler(devices, firmware_file, name, mode, main, other,
                                                               handled):
    path = firmware_file(3 * BLOCK)
    sims = [devices("main"), devices("other"), devices("again", "--no-pacing")]
    child = run_python(CHILD, mode, str(path), *[sim.link for sim in sims])
    assert child.stdout.readline().strip() == "ready"
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.splitlines() == [main, other, handled, "again done"], err
    for sim in sims[:2]:
        sim.stop()
        assert sim.summary("reset") == (1 if other == "other done" else 0)
