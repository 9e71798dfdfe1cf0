"""vxt7.Recorder, vxt7.history and vxt7.stats against real SQLite files and a PostgreSQL server of
the test's own, beside vxt7-flash writing through the same spool."""

import json
import logging
import os
import sqlite3
import subprocess
import threading
import uuid

import pytest

import vxt7
from conftest import BLOCK, FLASH_TOOL, run_python
from pg_server import PASSWORD, PgServer


@pytest.fixture(scope="module")
def pg_server():
    server = PgServer()
    yield server
    server.close()


@pytest.fixture(autouse=True)
def own_spool(tmp_path, monkeypatch):
    """Each test has a spool of its own (the one vxt7-flash would use with this environment)."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    monkeypatch.delenv("VXT7_DB", raising=False)
    return tmp_path / "state" / "vxt7-flash" / "spool.sqlite"


class Database:
    """One records database: its target and its rows as {id: record}."""

    def __init__(self, kind, tmp_path, server=None):
        self.kind = kind
        self.server = server
        if kind == "sqlite":
            self.target = str(tmp_path / "records.sqlite")
        else:
            self.schema = "t" + uuid.uuid4().hex[:12]
            server.psql(f"CREATE DATABASE {self.schema}")
            self.target = server.url().rsplit("/", 1)[0] + "/" + self.schema

    def rows(self):
        if self.kind == "sqlite":
            if not os.path.exists(self.target):
                return {}
            with sqlite3.connect(self.target) as db:
                found = db.execute("SELECT id, record FROM updates").fetchall()
        else:
            found = self.server.psql("SELECT id, record FROM updates", self.schema) if self._has_table() else []
        records = {}
        for row_id, record in found:
            assert row_id not in records, f"the record {row_id} is there twice"
            records[row_id] = json.loads(record)
        return records

    def _has_table(self):
        return self.server.psql("SELECT count(*) FROM pg_tables WHERE tablename = 'updates'", self.schema) == [["1"]]


@pytest.fixture(params=["sqlite", "postgres"])
def database(request, tmp_path):
    server = request.getfixturevalue("pg_server") if request.param == "postgres" else None
    return Database(request.param, tmp_path, server)


@pytest.fixture
def sqlite_database(tmp_path):
    return Database("sqlite", tmp_path)


def flash_tool(*args, **kwargs):
    return subprocess.run([FLASH_TOOL, *args], capture_output=True, text=True, timeout=120, **kwargs)


# (result, simulator options, update options): every result a simulated device gives.
RESULTS = [
    ("done", ["--no-pacing"], {}),
    ("verified", ["--no-pacing", "--flash-in", "{fw}"], {"verify_only": True}),
    ("up_to_date", ["--no-pacing", "--flash-in", "{fw}"], {"skip_if_current": True}),
    ("crc_mismatch", ["--no-pacing", "--wrong-crc"], {}),
    ("no_device", ["--power-on-delay", "60000"], {"wait": 0.3}),
    ("no_answer", ["--no-pacing", "--ignore-request", "3,4,5"], {"block_timeout": 0.1, "retries": 2}),
    ("line_lost", ["--no-pacing", "--hangup-after", "2"], {}),
    ("reset_unconfirmed", ["--no-pacing", "--ignore-resets"], {}),
    ("port_error", None, {}),
    ("interrupted", ["--power-on-delay", "60000"], {"cancel": "set"}),
]


def test_every_result_kind_is_kept_and_its_row_is_the_record(database, devices, firmware_file, tmp_path):
    path = firmware_file(2 * BLOCK)
    kept = []
    seen = []
    with vxt7.Recorder(database.target, station="rig-7") as recorder:
        for result, sim, options in RESULTS:
            options = dict(options)
            if options.get("cancel") == "set":
                options["cancel"] = vxt7.Cancel()
                options["cancel"].set()
            port = str(tmp_path / "missing-port")
            if sim is not None:
                port = devices(result, *[arg.replace("{fw}", str(path)) for arg in sim]).link
            events = []
            record = vxt7.update(port, path, recorder=recorder, on_event=events.append, **options)
            assert record.result == result, record.message
            finished = [event.record for event in events if event.kind == "finished"]
            # The finished event's record is the one returned, id and all.
            assert finished == [record]
            kept.append(record)
        assert recorder.close(wait=30) == 0
    assert all(uuid.UUID(record.id).version == 7 for record in kept)
    assert {record.station for record in kept} == {"rig-7"}
    assert {record.host for record in kept} == {os.uname().nodename}
    assert database.rows() == {record.id: record.to_dict() for record in kept}
    assert [record.to_dict() for record in vxt7.history(database.target, limit=0)] == \
        sorted((record.to_dict() for record in kept), key=lambda r: (r["started"], r["id"]), reverse=True)


def test_check_and_the_records_without_on_event_carry_the_id(sqlite_database, devices, firmware_file):
    path = firmware_file(BLOCK)
    with vxt7.Recorder(sqlite_database.target) as recorder:
        with pytest.raises(vxt7.UpdateFailed) as failed:
            vxt7.update(devices("bad", "--no-pacing", "--wrong-crc").link, path, recorder=recorder, check=True)
        good = vxt7.update(devices("good", "--no-pacing").link, path, recorder=recorder, check=True)
        assert recorder.close(wait=30) == 0
    assert failed.value.record.result == "crc_mismatch" and good.result == "done"
    assert sqlite_database.rows() == {failed.value.record.id: failed.value.record.to_dict(), good.id: good.to_dict()}
    assert good.station == good.host == os.uname().nodename  # the station defaults to the host's name


# Ctrl+C on the main thread during an update: KeyboardInterrupt leaves update(), and the
# interrupted record is in the spool already.
INTERRUPTED_SCRIPT = r"""
import os, signal, sys, vxt7
recorder = vxt7.Recorder(sys.argv[3])
def on_event(event):
    if event.kind == "block":
        os.kill(os.getpid(), signal.SIGINT)
try:
    vxt7.update(sys.argv[1], sys.argv[2], recorder=recorder, on_event=on_event)
    print("no KeyboardInterrupt")
except KeyboardInterrupt:
    print("left", recorder.close(wait=30))
"""


def test_an_update_ended_by_ctrl_c_keeps_its_interrupted_record(sqlite_database, devices, firmware_file):
    device = devices("dev", "--program-ms", "200")
    child = run_python(INTERRUPTED_SCRIPT, device.link, str(firmware_file(4 * BLOCK)), sqlite_database.target)
    out, err = child.communicate(timeout=120)
    assert out == "left 0\n", err
    assert [record["result"] for record in sqlite_database.rows().values()] == ["interrupted"]


def a_record(**changes):
    """A record as update() gives one (no id, station or host)."""
    data = {"port": "/dev/ttyACM9", "usb": {"vid": "0483", "pid": "5740", "serial": "SN-1", "product": "VXT7"},
            "firmware": {"path": "/srv/fw.bin", "format": "bin", "size": 100, "extended_size": BLOCK,
                         "sha256": "ab" * 32, "image_sha256": "cd" * 32},
            "local_crc": 4660, "remote_crc": 4660, "before_crc": None, "result": "done", "exit_code": 0,
            "blocks": 1, "skipped": 0, "resends": 0,
            "seconds": {"link": 0.1, "compare": 0.0, "program": 1.0, "verify": 0.2, "reset": 0.1, "total": 1.4},
            "started": "2026-12-19T08:00:00.000Z", "version": vxt7.__version__}
    data.update(changes)
    return vxt7.Record(data, "a message")


def test_keep_adds_id_station_host_keeps_an_existing_id_and_refuses_what_is_no_record(sqlite_database):
    with vxt7.Recorder(sqlite_database.target, station="line 3") as recorder:
        original = a_record()
        kept = recorder.keep(original)
        assert "id" not in original.to_dict()  # a new Record: the one given is left as it was
        assert (kept.station, kept.host, kept.message) == ("line 3", os.uname().nodename, "a message")
        assert kept.to_dict() == dict(original.to_dict(), id=kept.id, station="line 3", host=kept.host)
        assert recorder.keep(kept) == kept  # again: the same id, delivered once
        # (record, what is wrong) with ValueError; nothing reaches the spool.
        for bad, why in [(a_record(started="yesterday"), "started"), (a_record(result=None), "result"),
                         (a_record(id="not-a-uuid"), "UUID")]:
            with pytest.raises(ValueError, match=why):
                recorder.keep(bad)
        with pytest.raises(TypeError):
            recorder.keep(kept.to_dict())
        assert recorder.close(wait=30) == 0
    assert sqlite_database.rows() == {kept.id: kept.to_dict()}
    with pytest.raises(ValueError, match="closed"):
        recorder.keep(original)
    assert recorder.close() == 0  # closing again is harmless


def test_keep_from_four_threads_at_once_keeps_each_record_once(database):
    each = 40
    kept = [[] for _ in range(4)]
    start = threading.Barrier(4)
    with vxt7.Recorder(database.target) as recorder:
        def keep_many(index):
            start.wait()
            for n in range(each):
                kept[index].append(recorder.keep(a_record(port=f"/dev/ttyACM{index}", blocks=n)))

        threads = [threading.Thread(target=keep_many, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert recorder.close(wait=60) == 0
    records = [record for part in kept for record in part]
    assert len({record.id for record in records}) == 4 * each
    assert database.rows() == {record.id: record.to_dict() for record in records}


def test_a_spool_taken_away_keeps_the_record_beside_it_or_raises_record_error(sqlite_database, own_spool,
                                                                               caplog):
    folder = own_spool.parent
    recorder = vxt7.Recorder(sqlite_database.target)
    for end in ("", "-wal", "-shm"):
        if os.path.exists(str(own_spool) + end):
            os.remove(str(own_spool) + end)
    beside = recorder.keep(a_record(blocks=1))  # in the JSON Lines file beside the spool
    assert any(f"kept in {folder}/spool.jsonl instead" in entry.getMessage() for entry in caplog.records)
    os.rename(folder, str(folder) + ".gone")
    folder.write_bytes(b"\1")  # nothing can be kept there now
    with pytest.raises(vxt7.RecordError) as lost:
        recorder.keep(a_record(blocks=2))
    assert uuid.UUID(lost.value.record.id).version == 7 and "cannot" in str(lost.value)
    recorder.close(wait=0)
    folder.unlink()
    os.rename(str(folder) + ".gone", folder)
    # The next Recorder moves the line into the spool and delivers it; the lost one is nowhere.
    with vxt7.Recorder(sqlite_database.target) as recorder:
        assert recorder.close(wait=30) == 0
    assert sqlite_database.rows() == {beside.id: beside.to_dict()}
    assert not (folder / "spool.jsonl").exists()


# (target, what the error says, what it must not say) with vxt7.TargetError
BAD_TARGETS = [
    ("", "empty", None),
    ("postgresql://user:" + PASSWORD + "@[::1/db", "libpq", PASSWORD),
    ("postgresql://user:" + PASSWORD + "@127.0.0.1:99999/db", "'99999' is not a port number", PASSWORD),
    ("postgres://user@127.0.0.1/db?password=" + PASSWORD + "&sslmode=maybe", "sslmode 'maybe'", PASSWORD),
]


@pytest.mark.parametrize("target,says,hidden", BAD_TARGETS,
                         ids=["empty", "unparsable url", "port out of range", "unknown sslmode"])
def test_a_bad_target_raises_target_error_without_the_password(target, says, hidden, monkeypatch):
    for call in (lambda: vxt7.Recorder(target), lambda: vxt7.history(target), lambda: vxt7.stats(target)):
        with pytest.raises(vxt7.TargetError) as raised:
            call()
        assert isinstance(raised.value, ValueError) and says in str(raised.value)
        assert hidden is None or hidden not in str(raised.value) + repr(raised.value)


def test_no_target_and_no_vxt7_db_is_a_value_error_and_vxt7_db_is_the_default(sqlite_database, monkeypatch):
    for call in (vxt7.Recorder, vxt7.history, vxt7.stats):
        with pytest.raises(ValueError, match="VXT7_DB"):
            call()
    monkeypatch.setenv("VXT7_DB", sqlite_database.target)
    with vxt7.Recorder() as recorder:
        assert recorder.target == sqlite_database.target
        kept = recorder.keep(a_record())
    assert [record.id for record in vxt7.history()] == [kept.id]


def test_a_rig_and_vxt7_flash_through_one_spool_at_once_deliver_every_record_once(database, devices,
                                                                                   firmware_file):
    path = firmware_file(BLOCK)
    ports = [devices(f"cli{i}", "--no-pacing").link for i in range(3)]
    tools = [subprocess.Popen([FLASH_TOOL, "-q", "--db", database.target, "--station", "cli", "--port", port,
                               str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for port in ports]
    with vxt7.Recorder(database.target, station="rig") as recorder:
        kept = [recorder.keep(a_record(blocks=n)) for n in range(60)]
        for tool in tools:
            assert tool.wait(timeout=120) == 0, tool.stderr.read()
            tool.stderr.close()
        assert recorder.close(wait=60) == 0
    rows = database.rows()
    assert len(rows) == 63
    assert {record_id: record for record_id, record in rows.items() if record["station"] == "rig"} == \
        {record.id: record.to_dict() for record in kept}
    assert sorted(record["port"] for record in rows.values() if record["station"] == "cli") == sorted(ports)


@pytest.fixture
def pg_database(pg_server, tmp_path):
    return Database("postgres", tmp_path, pg_server)


def test_a_recorder_across_a_server_outage_loses_nothing(pg_database, pg_server, caplog, capfd):
    caplog.set_level(logging.INFO, logger="vxt7")
    with vxt7.Recorder(pg_database.target) as recorder:
        first = recorder.keep(a_record(blocks=1))
        pg_server.stop()
        try:
            during = [recorder.keep(a_record(blocks=n)) for n in range(2, 6)]
        finally:
            pg_server.start()
        after = recorder.keep(a_record(blocks=6))  # wakes delivery at once
        assert recorder.close(wait=60) == 0
    records = [first, *during, after]
    assert pg_database.rows() == {record.id: record.to_dict() for record in records}
    lines = [entry.getMessage() for entry in caplog.records if entry.name == "vxt7"]
    assert any(line.startswith("records: cannot deliver to ") for line in lines), lines
    assert any(" works again: delivered " in line for line in lines), lines
    assert all(PASSWORD not in line for line in lines)
    assert capfd.readouterr().err == ""  # the library never prints


def test_a_with_block_ended_while_the_server_is_down_leaves_the_record_for_vxt7_flash(
        pg_database, pg_server, own_spool, devices, firmware_file, caplog):
    pg_server.stop()
    try:
        with vxt7.Recorder(pg_database.target) as recorder:
            kept = recorder.keep(a_record())
        assert recorder.close() == 1
        assert any("1 for " in entry.getMessage() and "wait in the spool" in entry.getMessage()
                   for entry in caplog.records)
        assert own_spool.exists()
    finally:
        pg_server.start()
    tool = flash_tool("-q", "--db", pg_database.target, "--port", devices("dev", "--no-pacing").link,
                      str(firmware_file(BLOCK)))
    assert tool.returncode == 0, tool.stderr
    rows = pg_database.rows()
    assert len(rows) == 2 and rows[kept.id] == kept.to_dict()


def history_cases(firmware_path):
    """(history arguments, the same as vxt7-flash history options)"""
    return [
        ({}, []),
        ({"limit": 0}, ["--limit", "0"]),
        ({"limit": 2}, ["--limit", "2"]),
        ({"serial": "SN-2"}, ["--serial", "SN-2"]),
        ({"station": "st-b"}, ["--station", "st-b"]),
        ({"port": "/dev/ttyACM1"}, ["--port", "/dev/ttyACM1"]),
        ({"result": ["crc_mismatch", "no_answer"]}, ["--result", "crc_mismatch,no_answer"]),
        ({"result": "done"}, ["--result", "done"]),
        ({"firmware": "EF" * 32}, ["--firmware", "ef" * 32]),
        ({"firmware": firmware_path}, ["--firmware", firmware_path]),
        ({"since": "2026-03-02", "until": "2026-03-03T12:00+02:00"},
         ["--since", "2026-03-02", "--until", "2026-03-03T12:00+02:00"]),
    ]


def test_history_and_stats_answer_as_the_subcommands_json(database, tmp_path):
    firmware_path = tmp_path / "fw.bin"
    firmware_path.write_bytes(b"\x01\x02\x03")
    firmware_sha = vxt7.load_firmware(firmware_path).sha256
    days = ["2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"]
    results = ["done", "crc_mismatch", "done", "no_answer", "up_to_date", "done"]
    with vxt7.Recorder(database.target, station="st-a") as recorder:
        for n in range(24):
            recorder.keep(a_record(
                id=str(uuid.UUID(int=(0x0190 << 112) | (7 << 76) | (2 << 62) | n)),
                station=["st-a", "st-b", "st-c"][n % 3], port=f"/dev/ttyACM{n % 4}",
                usb={"vid": "0483", "pid": "5740", "serial": f"SN-{n % 5}", "product": "VXT7"},
                firmware=dict(a_record().firmware, sha256=[firmware_sha, "ef" * 32][n % 2]),
                result=results[n % len(results)], started=f"{days[n % 4]}T{8 + n % 7:02}:00:00.000Z",
                seconds=dict(a_record().seconds, total=10.0 + n)))
        assert recorder.close(wait=30) == 0
    env = dict(os.environ)
    for arguments, options in history_cases(str(firmware_path)):
        tool = flash_tool("history", "--db", database.target, "--json", "-", *options, env=env)
        assert tool.returncode == 0, tool.stderr
        expected = [json.loads(line) for line in tool.stdout.splitlines()]
        assert [record.to_dict() for record in vxt7.history(database.target, **arguments)] == expected, options
    firmware = vxt7.load_firmware(firmware_path)
    assert vxt7.history(database.target, firmware=firmware, limit=0) == \
        vxt7.history(database.target, firmware=str(firmware_path), limit=0)
    for by in ("firmware", "station", "day", "result"):
        for window in ([], ["--since", "2026-03-02", "--until", "2026-03-04"]):
            tool = flash_tool("stats", "--db", database.target, "--by", by, "--json", "-", *window, env=env)
            assert tool.returncode == 0, tool.stderr
            expected = [json.loads(line) for line in tool.stdout.splitlines()]
            since, until = (window[1], window[3]) if window else (None, None)
            assert vxt7.stats(database.target, by=by, since=since, until=until) == expected, (by, window)


def test_names_that_are_not_utf8_are_kept_and_found_as_the_records_hold_them(sqlite_database):
    station = os.fsdecode(b"line\xff3")  # as os.listdir or sys.argv give such bytes
    with vxt7.Recorder(sqlite_database.target, station=station) as recorder:
        kept = recorder.keep(a_record(port="/dev/tty\ufffd1"))
    assert kept.station == "line\ufffd3"
    for query in ({"port": os.fsdecode(b"/dev/tty\xff1")}, {"port": "/dev/tty\ufffd1"}, {"station": station}):
        assert vxt7.history(sqlite_database.target, **query) == [vxt7.Record(kept.to_dict())], query


def test_history_leaves_out_a_damaged_row_and_names_it_in_a_warning(sqlite_database):
    with vxt7.Recorder(sqlite_database.target) as recorder:
        good, bad = recorder.keep(a_record()), recorder.keep(a_record(blocks=2))
    with sqlite3.connect(sqlite_database.target) as db:
        db.execute("UPDATE updates SET record = ? WHERE id = ?", ("{not json", bad.id))
    with pytest.warns(UserWarning, match=bad.id):
        assert vxt7.history(sqlite_database.target) == [vxt7.Record(good.to_dict())]


# (arguments, exception, what the message says)
BAD_QUERIES = [
    ({"since": "yesterday"}, ValueError, "since"),
    ({"until": "2026-13-01"}, ValueError, "until"),
    ({"result": "fine"}, ValueError, "not a result"),
    ({"result": []}, ValueError, "at least one"),
    ({"limit": -1}, ValueError, "limit"),
    ({"serial": 5}, TypeError, "serial"),
]


@pytest.mark.parametrize("arguments,error,says", BAD_QUERIES, ids=[str(case[0]) for case in BAD_QUERIES])
def test_bad_query_values_are_refused(sqlite_database, arguments, error, says):
    with vxt7.Recorder(sqlite_database.target) as recorder:
        recorder.keep(a_record())
    with pytest.raises(error, match=says):
        vxt7.history(sqlite_database.target, **arguments)


def test_a_database_that_is_not_there_raises_record_error(tmp_path):
    missing = str(tmp_path / "none.sqlite")
    for call in (vxt7.history, vxt7.stats):
        with pytest.raises(vxt7.RecordError):
            call(missing)
    assert not os.path.exists(missing)
