// Small helpers over SQLite's C API, shared by the spool and the SQLite target.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

struct SqliteDb {
    sqlite3* db = nullptr;
    SqliteDb() = default;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb() { sqlite3_close_v2(db); }
};

struct SqliteStatement {
    sqlite3_stmt* statement = nullptr;
    SqliteStatement() = default;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() { sqlite3_finalize(statement); }
};

// Opens (creating when `create`) with WAL, synchronous=FULL and a busy time-out.
bool sqlite_open(SqliteDb* db, const std::string& path, bool create, int busy_ms, std::string* error);
// The same with the caller's busy handler instead of the time-out (as sqlite3_busy_handler:
// called with the count of earlier calls for this lock; 0 gives up, anything else waits again).
using SqliteBusyHandler = int (*)(void* context, int count);
bool sqlite_open(SqliteDb* db, const std::string& path, bool create, SqliteBusyHandler busy, void* context,
                 std::string* error);
// Opens an existing file for reading only: nothing is created, written or switched to WAL.
bool sqlite_open_read_only(SqliteDb* db, const std::string& path, int busy_ms, std::string* error);
bool sqlite_exec(SqliteDb* db, const std::string& sql, std::string* error);
bool sqlite_prepare(SqliteDb* db, const std::string& sql, SqliteStatement* statement, std::string* error);
void sqlite_bind_text(SqliteStatement* statement, int index, const std::optional<std::string>& value);
std::string sqlite_error(SqliteDb* db);
std::optional<std::string> sqlite_column_text(SqliteStatement* statement, int index);
