import datetime
import os
from abc import abstractmethod
from collections.abc import Iterable
from types import TracebackType
from typing import Any, Callable, Literal, NamedTuple, Optional, Union

DEFAULT_FLASH_SIZE: int
__version__: str

_Path = Union[str, os.PathLike[str]]
_Result = Literal["done", "verified", "up_to_date", "crc_mismatch", "no_device", "no_answer", "line_lost",
                  "port_error", "reset_unconfirmed", "interrupted"]
_EventKind = Literal["waiting", "linked", "phase", "block", "resend", "log", "finished", "held"]
_Phase = Literal["link", "compare", "program", "verify", "reset"]

class Error(Exception): ...

class FirmwareError(Error, ValueError):
    path: str
    line: Optional[int]
    def __init__(self, message: str, path: str, line: Optional[int] = ...) -> None: ...

class TargetError(Error, ValueError): ...

class RecordError(Error):
    record: Optional[Record]
    def __init__(self, message: str, record: Optional[Record] = ...) -> None: ...

class Firmware:
    # No constructor: a Firmware comes from load_firmware(). Abstract here, so that a type
    # checker refuses Firmware() as Python does.
    @abstractmethod
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def format(self) -> Literal["hex", "bin"]: ...
    @property
    def size(self) -> int: ...
    @property
    def extended_size(self) -> int: ...
    @property
    def crc(self) -> int: ...
    @property
    def sha256(self) -> str: ...
    @property
    def image_sha256(self) -> str: ...
    @property
    def image(self) -> bytes: ...

class Cancel:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class Record:
    # The JSON record's keys; id, station and host only in records a Recorder kept (and those
    # history gives): keys added to the record later are attributes too.
    port: str
    usb: Optional[dict[str, str]]
    firmware: dict[str, Any]
    local_crc: int
    remote_crc: Optional[int]
    result: _Result
    exit_code: int
    blocks: int
    skipped: int
    resends: int
    seconds: dict[str, float]
    started: str
    version: str
    message: str
    def __init__(self, data: dict[str, Any], message: str = ...) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    @property
    def ok(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

class UpdateFailed(Error):
    record: Record
    def __init__(self, record: Record) -> None: ...

class Event:
    kind: _EventKind
    port: str
    phase: _Phase
    blocks_done: int
    blocks_total: int
    bytes_done: int
    bytes_total: int
    rate: float
    text: str
    record: Optional[Record]
    def __init__(self, kind: _EventKind, port: str, phase: _Phase, blocks_done: int = ..., blocks_total: int = ...,
                 bytes_done: int = ..., bytes_total: int = ..., rate: float = ..., text: str = ...,
                 record: Optional[Record] = ...) -> None: ...

class UsbIdentity(NamedTuple):
    vid: str
    pid: str
    serial: str
    product: str

class Port(NamedTuple):
    path: str
    usb: Optional[UsbIdentity]
    by_id: str = ...

class Recorder:
    def __init__(self, target: Optional[_Path] = ..., station: Optional[str] = ...) -> None: ...
    @property
    def target(self) -> str: ...
    @property
    def station(self) -> str: ...
    @property
    def spool(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def keep(self, record: Record) -> Record: ...
    def close(self, wait: float = ...) -> int: ...
    def __enter__(self) -> Recorder: ...
    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...

_Time = Union[str, datetime.date, datetime.datetime, None]
_GroupBy = Literal["firmware", "station", "day", "result"]

def load_firmware(path: _Path, flash_size: int = ..., *, format: Literal["auto", "bin", "hex"] = ...) -> Firmware: ...
def list_ports() -> list[Port]: ...
def update(port: _Path, firmware: Union[Firmware, _Path], *, wait: Optional[float] = ..., verify_only: bool = ...,
           no_reset: bool = ..., skip_if_current: bool = ..., changed_only: bool = ...,
           block_timeout: Optional[float] = ..., retries: int = ..., flash_size: int = ...,
           on_event: Optional[Callable[[Event], Any]] = ..., cancel: Optional[Cancel] = ...,
           check: bool = ..., recorder: Optional[Recorder] = ...) -> Record: ...
def history(target: Optional[_Path] = ..., *, serial: Optional[str] = ..., port: Optional[str] = ...,
            station: Optional[str] = ..., firmware: Union[Firmware, _Path, None] = ...,
            result: Union[_Result, Iterable[_Result], None] = ..., since: _Time = ..., until: _Time = ...,
            limit: int = ...) -> list[Record]: ...
def stats(target: Optional[_Path] = ..., *, by: _GroupBy = ..., since: _Time = ...,
          until: _Time = ...) -> list[dict[str, Any]]: ...
