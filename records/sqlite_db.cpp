/*
 * Opens SQLite connections and wraps the statement calls so that a failure comes back as false
 * with a message. Both writing opens fill a BusyWait and go through open_wal, which installs the
 * waiting before it asks for WAL and full syncs; the read-only open bypasses it. Connections are
 * opened without SQLite's own mutex, so a connection and its statements must not be used by two
 * threads at once. Text crosses as an optional, with nullopt for NULL both ways.
 */
#include "records/sqlite_db.h"

// SQLite leaves the handle null when it cannot even allocate a connection. Otherwise the message
// is that of the latest call on this connection, so fetch it before making another.
std::string sqlite_error(SqliteDb* db) {
    return db->db ? sqlite3_errmsg(db->db) : "out of memory";
}

namespace {

// A handler, when set, takes the place of busy_ms: a connection holds just one of the two.
struct BusyWait {
    int busy_ms = 0;  // with no handler
    SqliteBusyHandler handler = nullptr;
    void* context = nullptr;
};

bool open_wal(SqliteDb* db, const std::string& path, bool create, const BusyWait& wait, std::string* error) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db->db, flags, nullptr) != SQLITE_OK) {
        *error = sqlite_error(db);
        return false;
    }
    if (wait.handler) {
        sqlite3_busy_handler(db->db, wait.handler, wait.context);
    } else {
        sqlite3_busy_timeout(db->db, wait.busy_ms);
    }
    // From here on results carry detail in the higher bits, so a comparison with a primary code
    // such as SQLITE_BUSY must mask with 0xff first.
    sqlite3_extended_result_codes(db->db, 1);
    // WAL lets readers and the one writer work at once; FULL syncs each commit, so a committed
    // record survives a power cut.
    SqliteStatement mode;
    if (!sqlite_prepare(db, "PRAGMA journal_mode=WAL", &mode, error)) {
        return false;
    }
    // Switching a new file to WAL while other processes open it too can be refused as busy
    // without the busy handler ever waiting: try again for as long as it would have waited.
    int step = sqlite3_step(mode.statement);
    for (int count = 0; (step & 0xff) == SQLITE_BUSY; ++count) {
        // Without a handler, busy_ms = 5000 gives 500 sleeps of 10 ms and stops at count 500. A
        // handler does its own sleeping and ends the loop by returning 0.
        if (wait.handler ? wait.handler(wait.context, count) == 0 : count * 10 >= wait.busy_ms) {
            break;
        }
        sqlite3_reset(mode.statement);
        if (!wait.handler) {
            sqlite3_sleep(10);
        }
        step = sqlite3_step(mode.statement);
    }
    if (step != SQLITE_ROW) {
        *error = sqlite_error(db);
        return false;
    }
    std::optional<std::string> journal = sqlite_column_text(&mode, 0);
    if (!journal || *journal != "wal") {
        *error = "the file system does not take SQLite's write-ahead log (journal mode " + journal.value_or("?") + ")";
        return false;
    }
    return sqlite_exec(db, "PRAGMA synchronous=FULL", error);
}

}  // namespace

bool sqlite_open(SqliteDb* db, const std::string& path, bool create, int busy_ms, std::string* error) {
    BusyWait wait;
    wait.busy_ms = busy_ms;
    return open_wal(db, path, create, wait, error);
}

bool sqlite_open(SqliteDb* db, const std::string& path, bool create, SqliteBusyHandler busy, void* context,
                 std::string* error) {
    BusyWait wait;
    wait.handler = busy;
    wait.context = context;
    return open_wal(db, path, create, wait, error);
}

bool sqlite_open_read_only(SqliteDb* db, const std::string& path, int busy_ms, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), &db->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = sqlite_error(db);
        return false;
    }
    sqlite3_busy_timeout(db->db, busy_ms);
    sqlite3_extended_result_codes(db->db, 1);
    return true;
}

bool sqlite_exec(SqliteDb* db, const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db->db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : sqlite_error(db);
        // The message is allocated by SQLite and freed here after it has been copied; freeing null
        // does nothing.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Pass an empty statement: the handle is overwritten without finalizing an earlier one.
bool sqlite_prepare(SqliteDb* db, const std::string& sql, SqliteStatement* statement, std::string* error) {
    if (sqlite3_prepare_v2(db->db, sql.c_str(), -1, &statement->statement, nullptr) != SQLITE_OK) {
        *error = sqlite_error(db);
        return false;
    }
    return true;
}

void sqlite_bind_text(SqliteStatement* statement, int index, const std::optional<std::string>& value) {
    if (value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away before the
        // statement is stepped.
        sqlite3_bind_text(statement->statement, index, value->data(), static_cast<int>(value->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(statement->statement, index);
    }
}

std::optional<std::string> sqlite_column_text(SqliteStatement* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement->statement, index);
    if (!text) {
        return std::nullopt;
    }
    // The length is asked after the text, since fetching the text may convert the value and change
    // its size. It also keeps embedded NUL bytes.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement->statement, index)));
}
