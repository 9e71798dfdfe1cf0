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

Records in the plant's database, through the same spool as ``vxt7-flash``:

    with vxt7.Recorder("postgresql://rig@db.plant/records") as recorder:
        record = vxt7.update(port, firmware, recorder=recorder)   # kept, with its id
    earlier = vxt7.history("postgresql://rig@db.plant/records", serial="A1B2C3")
"""

import atexit
import copy
import datetime
import hashlib
import json
import logging
import os
import re
import warnings
import weakref
from collections.abc import Iterable
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional, Union

from . import _vxt7

__all__ = [
    "Cancel", "Error", "Event", "Firmware", "FirmwareError", "Port", "Record", "RecordError", "Recorder",
    "TargetError", "UpdateFailed", "UsbIdentity", "DEFAULT_FLASH_SIZE", "history", "list_ports",
    "load_firmware", "stats", "update",
]

DEFAULT_FLASH_SIZE: int = _vxt7.DEFAULT_FLASH_SIZE
__version__: str = _vxt7.VERSION

Firmware = _vxt7.Firmware
Cancel = _vxt7.Cancel

_SUCCEEDED = ("done", "verified", "up_to_date")
_RESULTS = ("done", "verified", "up_to_date", "crc_mismatch", "no_device", "no_answer", "line_lost", "port_error",
            "reset_unconfirmed", "interrupted")


class Error(Exception):
    """Base of the exceptions this package raises."""


class FirmwareError(Error, ValueError):
    """A firmware file that is no firmware for the device; the message names the line."""

    def __init__(self, message: str, path: str, line: Optional[int] = None) -> None:
        super().__init__(message)
        self.path = path
        self.line = line


class TargetError(Error, ValueError):
    """A database target that cannot be used: empty, or a PostgreSQL URL libpq cannot take.
    The message never holds the password."""


class Record:
    """What one update did: the attributes are the JSON record's keys, with its values.

    ``to_dict()`` gives those keys and values: the JSON record the command line writes, but
    for ``id``, ``station`` and ``host``, which a ``Recorder`` adds (``Recorder.keep``,
    ``update(..., recorder=...)``; records from ``history`` have them). ``ok`` is true for done,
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


class RecordError(Error):
    """A record kept neither in the spool nor in the fallback file beside it (``.record`` is
    that record, with its id), or a database that cannot be read."""

    def __init__(self, message: str, record: Optional[Record] = None) -> None:
        super().__init__(message)
        self.record = record


def _record_from_json(text: Union[str, bytes], message: str) -> Record:
    return Record(json.loads(text), message)


_log = logging.getLogger("vxt7")


def _log_line(line: bytes) -> None:
    _log.warning("%s", line.decode("utf-8", "replace"))


_vxt7.set_log(_log_line)


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _target_text(target: Union[str, os.PathLike[str], None]) -> bytes:
    """The target as given, else VXT7_DB, as bytes (a file name may be any bytes)."""
    if target is None:
        target = os.environ.get("VXT7_DB")
        if target is None:
            raise ValueError("no database: give a target (a postgresql:// URL or an SQLite file) or set VXT7_DB")
    return os.fsencode(target)


def _raise_failure(failure: tuple[str, bytes], record: Optional[Record] = None) -> None:
    kind, message = failure
    text = _text(message)
    if kind == "target":
        raise TargetError(text)
    if kind == "value" or kind == "invalid":
        raise ValueError(text)
    if kind == "closed":
        raise ValueError("the Recorder is closed")
    raise RecordError(text, record)


# Recorders still open at exit are closed as close() closes them, before the interpreter goes.
_open_recorders: "weakref.WeakSet[Recorder]" = weakref.WeakSet()


class Recorder:
    """Keeps records for a database as ``vxt7-flash --db`` does: each committed to this user's
    spool (the same file as ``vxt7-flash``'s), then delivered by a thread of its own, retried
    after 1 s, doubling up to 30 s. Delivery's lines ("cannot deliver ...", "works again ...")
    go to the ``logging`` logger ``vxt7``.

    ``target``: a ``postgresql://`` (or ``postgres://``) URL or an SQLite file; None takes
    ``VXT7_DB`` (neither raises ``ValueError``; a bad target raises ``TargetError``, without the
    password). ``station``: the records' station, by default this computer's name. ``close()``
    (or the end of a ``with`` block) waits at most ``wait`` seconds for delivery.
    """

    def __init__(self, target: Union[str, os.PathLike[str], None] = None, station: Optional[str] = None) -> None:
        if station is not None and not isinstance(station, str):
            raise TypeError("station must be a str or None")
        raw, failure = _vxt7.open_recorder(_target_text(target), (station or "").encode("utf-8", "surrogateescape"))
        if failure is not None:
            _raise_failure(failure)
        self._raw = raw
        _open_recorders.add(self)

    @property
    def target(self) -> str:
        """The target as messages and the spool name it: without its password."""
        return _text(self._raw.target)

    @property
    def station(self) -> str:
        return str(self._raw.station)

    @property
    def spool(self) -> str:
        """The spool file."""
        return os.fsdecode(self._raw.spool)

    @property
    def closed(self) -> bool:
        return bool(self._raw.closed())

    def keep(self, record: Record) -> Record:
        """Commit the record to the spool for delivery and return it with ``id`` (a new UUID v7
        unless it has one: keeping twice delivers once), ``station`` and ``host``. Safe from
        several threads. Raises ``RecordError`` when neither the spool nor the fallback file
        beside it takes the record, ``ValueError`` for a record the database would not take or
        a closed Recorder."""
        if not isinstance(record, Record):
            raise TypeError("keep takes a vxt7.Record")
        text, failure = self._raw.keep(json.dumps(record._data))
        kept = Record(json.loads(text), record.message) if text is not None else record
        if failure is not None:
            _raise_failure(failure, kept)
        return kept

    def close(self, wait: float = 5.0) -> int:
        """End delivery: wait at most ``wait`` seconds for this target's records to be
        delivered, and return how many still wait in the spool (the next Recorder or
        ``vxt7-flash`` run with this target delivers them; -1 when the spool could not be
        read). Closing again returns the same."""
        if isinstance(wait, bool) or not isinstance(wait, (int, float)) or not 0 <= wait <= 86400:
            raise ValueError("wait must be a number of seconds from 0 to 86400")
        left, lines = self._raw.close(round(wait * 1000))
        for line in lines:
            _log.warning("%s", line)
        return int(left)

    def __enter__(self) -> "Recorder":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vxt7.Recorder {self.target} station {self.station!r}{' closed' if self.closed else ''}>"


Recorder.__enter__.__annotations__["return"] = Recorder  # help() shows the class, not a string


@atexit.register
def _close_recorders() -> None:
    for recorder in list(_open_recorders):
        recorder.close()
    _vxt7.end_logging()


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
           check: bool = False, recorder: Optional[Recorder] = None) -> Record:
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

    With a ``recorder`` the record is kept (``Recorder.keep``) before the ``finished`` event,
    whatever the outcome, ``interrupted`` included; that event's record, the returned one and
    ``UpdateFailed.record`` carry its ``id``, ``station`` and ``host``. A record neither the
    spool nor its fallback file took raises ``RecordError`` once the update has ended.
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
    if recorder is not None and not isinstance(recorder, Recorder):
        raise TypeError("recorder must be a vxt7.Recorder or None")
    if recorder is not None and recorder.closed:
        raise ValueError("the Recorder is closed")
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

    text, message, failure = _vxt7.update(port, firmware, wait_ms, verify_only, no_reset, skip_if_current,
                                          changed_only, block_timeout_ms, retries, dispatch, cancel,
                                          recorder._raw if recorder is not None else None)
    record = finished[0] if finished else _record_from_json(text, message)
    if failure is not None:
        kind, why = failure
        raise RecordError(f"{record.port}: the record was not kept: {_text(why)}", record)
    if check and not record.ok:
        raise UpdateFailed(record)
    return record


_Time = Union[str, datetime.date, datetime.datetime, None]


def _query_time(value: _Time, name: str) -> Optional[str]:
    """A time as the subcommands' --since and --until take it; a datetime without a zone is UTC."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, datetime.datetime):
        return value.isoformat(timespec="milliseconds")
    if isinstance(value, datetime.date):
        return value.isoformat()
    raise TypeError(f"{name} must be a str (YYYY-MM-DD or ISO 8601), a datetime.date or datetime.datetime, or None")


def _optional_text(value: Optional[str], name: str) -> Optional[bytes]:
    """As bytes: a name os.listdir gave with surrogate escapes finds the record that names it with
    U+FFFD, as the command line's filters do."""
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be a str or None")
    return None if value is None else value.encode("utf-8", "surrogateescape")


def _firmware_sha256(firmware: Union[Firmware, str, os.PathLike[str], None]) -> Optional[str]:
    """A Firmware's SHA-256, 64 hex digits as given, or the SHA-256 of the file named."""
    if firmware is None:
        return None
    if isinstance(firmware, Firmware):
        return str(firmware.sha256)
    if isinstance(firmware, str) and re.fullmatch(r"[0-9a-fA-F]{64}", firmware):
        return firmware.lower()
    digest = hashlib.sha256()
    with open(os.fspath(firmware), "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def history(target: Union[str, os.PathLike[str], None] = None, *, serial: Optional[str] = None,
            port: Optional[str] = None, station: Optional[str] = None,
            firmware: Union[Firmware, str, os.PathLike[str], None] = None,
            result: Union[str, Iterable[str], None] = None, since: _Time = None, until: _Time = None,
            limit: int = 50) -> list[Record]:
    """The records of a database, newest first (by started, then id): what ``vxt7-flash history
    --json -`` writes, as ``Record`` objects with ``id``, ``station`` and ``host``.

    ``target`` as for ``Recorder`` (None: ``VXT7_DB``). ``serial``: a USB serial number;
    ``firmware``: a ``Firmware``, a file, or its SHA-256; ``result``: one result or several;
    ``since`` (inclusive) and ``until`` (exclusive): YYYY-MM-DD or ISO 8601 (UTC without a
    zone) or a date or datetime; ``limit``: at most this many, 0 for all. A row that holds no
    JSON record is left out and named in a ``warnings.warn``. Raises ``TargetError`` for a bad
    target, ``RecordError`` when the database cannot be read, ``ValueError`` for a bad value.
    """
    if isinstance(limit, bool) or not isinstance(limit, int) or not 0 <= limit < 2**63:
        raise ValueError("limit must be an int from 0 (all) to 2**63-1")
    results: list[str] = []
    if result is not None:
        results = [result] if isinstance(result, str) else list(result)
        for name in results:
            if name not in _RESULTS:
                raise ValueError(f"{name!r} is not a result ({', '.join(_RESULTS)})")
        if not results:
            raise ValueError("result needs at least one result, or None for any")
    rows, failure = _vxt7.history(_target_text(target), _optional_text(serial, "serial"),
                                  _optional_text(port, "port"), _optional_text(station, "station"),
                                  _firmware_sha256(firmware), results, _query_time(since, "since"),
                                  _query_time(until, "until"), limit)
    if failure is not None:
        _raise_failure(failure)
    records = []
    for row_id, text in rows:
        if text is None:
            warnings.warn(f"vxt7.history: the row {_text(row_id)[:64]!r} holds no JSON record; left out",
                          stacklevel=2)
            continue
        records.append(_record_from_json(text, ""))
    return records


def stats(target: Union[str, os.PathLike[str], None] = None, *, by: str = "firmware", since: _Time = None,
          until: _Time = None) -> list[dict[str, Any]]:
    """Per group (``by``: "firmware", its SHA-256; "station"; "day", UTC; "result"): one dict as
    ``vxt7-flash stats --json -`` writes it: ``group`` (None for rows without a value), ``updates``, ``done``, ``failed`` (result: count),
    ``first_pass_yield`` (of the USB serials in the window, the share whose earliest update
    there ended done or up_to_date), ``median_s`` and ``p95_s`` of the done updates' seconds.
    Groups in order of their value, the one without a value last. ``target``, ``since`` and
    ``until`` as for ``history``."""
    if by not in ("firmware", "station", "day", "result"):
        raise ValueError("by must be 'firmware', 'station', 'day' or 'result'")
    groups, failure = _vxt7.stats(_target_text(target), by, _query_time(since, "since"), _query_time(until, "until"))
    if failure is not None:
        _raise_failure(failure)
    return [json.loads(group) for group in groups]
