"""Update VXT7 devices over their USB serial line.

    import vxt7
    firmware = vxt7.load_firmware("fw.hex")
    record = vxt7.update("/dev/ttyACM0", firmware, on_event=print, check=True)
    print(record.result, record.seconds["total"])

Each update runs on the calling thread with the GIL released, so updates in several threads
run in parallel; ``on_event`` is called on that thread, with the GIL held, between frames.
A device whose CRC differs is never reset. Every device outcome is a ``Record``; ``update``
raises only ``FirmwareError`` or ``OSError`` for a bad file, ``UpdateFailed`` with
``check=True``, what ``on_event`` raises, and ``KeyboardInterrupt``.
"""

import copy
import json
import os
from typing import Any, Callable, NamedTuple, Optional, Union

from . import _vxt7

__all__ = [
    "Cancel", "Error", "Event", "Firmware", "FirmwareError", "Port", "Record", "UpdateFailed",
    "UsbIdentity", "DEFAULT_FLASH_SIZE", "list_ports", "load_firmware", "update",
]

DEFAULT_FLASH_SIZE: int = _vxt7.DEFAULT_FLASH_SIZE
__version__: str = _vxt7.VERSION

Firmware = _vxt7.Firmware
Cancel = _vxt7.Cancel

_SUCCEEDED = ("done", "verified", "up_to_date")


class Error(Exception):
    """Base of the exceptions this package raises."""


class FirmwareError(Error, ValueError):
    """A firmware file that is no firmware for the device; the message names the line."""

    def __init__(self, message: str, path: str, line: Optional[int] = None) -> None:
        super().__init__(message)
        self.path = path
        self.line = line


class Record:
    """What one update did: the attributes are the JSON record's keys, with its values.

    ``to_dict()`` gives those keys and values: the JSON record the command line writes, but
    for ``id``, ``station`` and ``host``, which its record keeper adds. ``ok`` is true for done,
    verified and up_to_date; ``message`` is the line for a person (not part of the JSON record).
    """

    __slots__ = ("_data", "message")

    def __init__(self, data: dict[str, Any], message: str = "") -> None:
        object.__setattr__(self, "_data", data)
        object.__setattr__(self, "message", message)

    def __getattr__(self, name: str) -> Any:
        try:
            value = self._data[name]
        except KeyError:
            raise AttributeError(f"Record has no attribute {name!r}") from None
        return copy.deepcopy(value) if isinstance(value, (dict, list)) else value

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("Record is read-only")

    def __dir__(self) -> list[str]:
        return sorted(set(object.__dir__(self)) | set(self._data))

    @property
    def ok(self) -> bool:
        return self._data.get("result") in _SUCCEEDED

    def to_dict(self) -> dict[str, Any]:
        return copy.deepcopy(self._data)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Record) and other._data == self._data

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"<vxt7.Record {self._data.get('port')} {self._data.get('result')}>"


def _record_from_json(text: str, message: str) -> Record:
    return Record(json.loads(text), message)


class UpdateFailed(Error):
    """``update(..., check=True)`` of a device that did not end done, verified or up to date."""

    def __init__(self, record: Record) -> None:
        super().__init__(record.message or f"{record.port}: {record.result}")
        self.record = record


class Event:
    """One step of an update, as ``on_event`` gets it."""

    __slots__ = ("kind", "port", "phase", "blocks_done", "blocks_total", "bytes_done", "bytes_total",
                 "rate", "text", "record")

    def __init__(self, kind: str, port: str, phase: str, blocks_done: int = 0, blocks_total: int = 0,
                 bytes_done: int = 0, bytes_total: int = 0, rate: float = 0.0, text: str = "",
                 record: Optional[Record] = None) -> None:
        self.kind = kind
        self.port = port
        self.phase = phase
        self.blocks_done = blocks_done
        self.blocks_total = blocks_total
        self.bytes_done = bytes_done
        self.bytes_total = bytes_total
        self.rate = rate
        self.text = text
        self.record = record

    def __repr__(self) -> str:
        if self.kind == "block":
            return f"<vxt7.Event {self.port} block {self.blocks_done}/{self.blocks_total} {self.rate:.0f} B/s>"
        if self.kind == "log":
            return f"<vxt7.Event {self.port} log {self.text!r}>"
        return f"<vxt7.Event {self.port} {self.kind} {self.phase}>"


class UsbIdentity(NamedTuple):
    vid: str      # four lower-case hex digits
    pid: str
    serial: str   # empty when the device has none
    product: str


class Port(NamedTuple):
    path: str
    usb: Optional[UsbIdentity]
    by_id: str = ""


def load_firmware(path: Union[str, os.PathLike[str]], flash_size: int = DEFAULT_FLASH_SIZE, *,
                  format: str = "auto") -> Firmware:
    """Read and check a firmware file: Intel HEX or raw binary.

    ``format="auto"`` reads Intel HEX when the first non-blank character is ':' and the name
    does not end in ``.bin``; ``"bin"`` and ``"hex"`` say which it is.

    Raises ``FirmwareError`` (its message naming the line for HEX) for a file that is no
    firmware for a device with ``flash_size`` bytes above 0x08008000, ``OSError`` for one that
    is missing or cannot be read.
    """
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError("path must be a str or os.PathLike of str")
    if not 0 < flash_size <= 0x4000000:
        raise ValueError("flash_size must be from 1 to 0x4000000")
    if format not in ("auto", "bin", "hex"):
        raise ValueError("format must be 'auto', 'bin' or 'hex'")
    firmware, error = _vxt7.load_firmware(os.fsencode(path), flash_size, format)
    if error is None:
        return firmware
    kind, message, line, errno = error
    if kind == "unreadable":
        raise OSError(errno or 0, message, path)
    raise FirmwareError(message, path, line or None)


def list_ports() -> list[Port]:
    """Every serial port the system lists, sorted by path, with its USB identity (or None)."""
    return [Port(os.fsdecode(path), UsbIdentity(*usb) if usb else None, os.fsdecode(by_id))
            for path, by_id, usb in _vxt7.list_ports()]


def _milliseconds(seconds: float, name: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds > 0:
        raise ValueError(f"{name} must be a number of seconds above 0, or None")
    milliseconds = max(1, round(seconds * 1000))
    if milliseconds > 0xFFFFFFFF // 2:
        raise ValueError(f"{name} is too large")
    return milliseconds


def update(port: Union[str, os.PathLike[str]], firmware: Union[Firmware, str, os.PathLike[str]], *,
           wait: Optional[float] = 60, verify_only: bool = False, no_reset: bool = False,
           skip_if_current: bool = False, changed_only: bool = False, block_timeout: Optional[float] = None,
           retries: int = 5, flash_size: int = DEFAULT_FLASH_SIZE,
           on_event: Optional[Callable[[Event], Any]] = None, cancel: Optional[Cancel] = None,
           check: bool = False) -> Record:
    """Update the device on ``port`` and return its ``Record``.

    ``firmware`` is a ``Firmware`` or a path (loaded with ``flash_size``). ``wait``: seconds to
    keep asking for the boot loader (power-cycle the device meanwhile), None for no limit.
    ``block_timeout``: seconds for a block's acknowledgement, None for the adaptive time-out.
    ``retries``: resends of one unanswered request. ``on_event(event)`` is called on this
    thread between frames; what it raises ends the update at once (nothing more sent, no reset,
    the port closed) and leaves ``update``. ``cancel.set()`` from any thread ends the update as
    ``interrupted``; so does SIGINT, after which the main thread gets ``KeyboardInterrupt``.
    With ``check=True`` a record that is not ok raises ``UpdateFailed``. A port or file name that
    is not UTF-8 (a str with surrogate escapes, as ``os.listdir`` gives it) opens as it is; the
    record's strings are valid UTF-8, with U+FFFD for such bytes.
    """
    # As bytes, so that a name os.listdir gave with surrogate escapes opens the same file; the
    # record names it as valid UTF-8, U+FFFD for each byte that is not.
    port = os.fsencode(port)
    if not isinstance(firmware, Firmware):
        firmware = load_firmware(firmware, flash_size)
    elif firmware.extended_size > flash_size:
        raise FirmwareError(f"{firmware.path}: the image of {firmware.extended_size} bytes is more than the "
                            f"device's {flash_size} bytes of flash above 0x08008000", firmware.path)
    if verify_only and (skip_if_current or changed_only or no_reset):
        raise ValueError("verify_only writes nothing and sends no reset: it does not go with "
                         "skip_if_current, changed_only or no_reset")
    if isinstance(retries, bool) or not isinstance(retries, int) or not 0 <= retries <= 1000:
        raise ValueError("retries must be an int from 0 to 1000")
    if cancel is not None and not isinstance(cancel, Cancel):
        raise TypeError("cancel must be a vxt7.Cancel or None")
    wait_ms = 0 if wait is None else _milliseconds(wait, "wait")
    block_timeout_ms = 0 if block_timeout is None else _milliseconds(block_timeout, "block_timeout")

    finished: list[Record] = []
    dispatch = None
    if on_event is not None:
        def dispatch(raw: tuple) -> None:
            kind, name, phase, blocks_done, blocks_total, bytes_done, bytes_total, rate, text, record = raw
            if record is not None:
                record = _record_from_json(*record)
                finished.append(record)
            on_event(Event(kind, name, phase, blocks_done, blocks_total, bytes_done, bytes_total, rate, text,
                           record))

    text, message = _vxt7.update(port, firmware, wait_ms, verify_only, no_reset, skip_if_current, changed_only,
                                 block_timeout_ms, retries, dispatch, cancel)
    record = finished[0] if finished else _record_from_json(text, message)
    if check and not record.ok:
        raise UpdateFailed(record)
    return record
