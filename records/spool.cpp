#include "records/spool.h"

#include "records/system.h"

namespace {

constexpr int kBusyMs = 5000;

void rollback(SqliteDb* db) {
    std::string ignored;
    sqlite_exec(db, "ROLLBACK", &ignored);
}

}  // namespace

bool Spool::open(const std::string& path, std::string* error) {
    path_ = path;
    if (!make_private_spool(path, error)) {
        return false;
    }
    std::string cause;
    if (!sqlite_open(&db_, path, false, kBusyMs, &cause) ||
        // The write lock first, through the busy handler: a deferred transaction that has read
        // the schema is refused at once when another process writes before it.
        !sqlite_exec(&db_,
                     "BEGIN IMMEDIATE;"
                     "CREATE TABLE IF NOT EXISTS spool (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, target TEXT "
                     "NOT NULL, record TEXT NOT NULL, queued TEXT NOT NULL DEFAULT "
                     "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));"
                     "CREATE INDEX IF NOT EXISTS spool_target ON spool (target, seq);"
                     "COMMIT",
                     &cause)) {
        *error = "cannot open the spool " + path + ": " + cause;
        return false;
    }
    return true;
}

bool Spool::add(const std::string& id, const std::string& target, const std::string& record,
                const TestPoint& test_point, std::string* error) {
    std::string cause;
    SqliteStatement insert;
    bool ok = sqlite_exec(&db_, "BEGIN IMMEDIATE", &cause);
    if (ok && sqlite_prepare(&db_, "INSERT OR IGNORE INTO spool (id, target, record) VALUES (?, ?, ?)", &insert,
                             &cause)) {
        sqlite_bind_text(&insert, 1, id);
        sqlite_bind_text(&insert, 2, target);
        sqlite_bind_text(&insert, 3, record);
        ok = sqlite3_step(insert.statement) == SQLITE_DONE;
        if (!ok) {
            cause = sqlite_error(&db_);
        }
    } else {
        ok = false;
    }
    if (ok && test_point) {
        test_point("spool-commit");
    }
    if (ok && sqlite_exec(&db_, "COMMIT", &cause)) {
        return true;
    }
    rollback(&db_);
    *error = "cannot keep the record in the spool " + path_ + ": " + cause;
    return false;
}

bool Spool::oldest(const std::string& target, std::size_t limit, std::vector<SpooledRecord>* records,
                   std::string* error) {
    records->clear();
    SqliteStatement select;
    std::string cause;
    if (!sqlite_prepare(&db_, "SELECT id, record FROM spool WHERE target = ? ORDER BY seq LIMIT ?", &select, &cause)) {
        *error = "cannot read the spool " + path_ + ": " + cause;
        return false;
    }
    sqlite_bind_text(&select, 1, target);
    sqlite3_bind_int64(select.statement, 2, static_cast<sqlite3_int64>(limit));
    int step;
    while ((step = sqlite3_step(select.statement)) == SQLITE_ROW) {
        records->push_back({sqlite_column_text(&select, 0).value_or(""), sqlite_column_text(&select, 1).value_or("")});
    }
    if (step != SQLITE_DONE) {
        *error = "cannot read the spool " + path_ + ": " + sqlite_error(&db_);
        return false;
    }
    return true;
}

bool Spool::remove(const std::vector<std::string>& ids, const TestPoint& test_point, std::string* error) {
    std::string cause;
    SqliteStatement remove;
    bool ok = sqlite_exec(&db_, "BEGIN IMMEDIATE", &cause) &&
              sqlite_prepare(&db_, "DELETE FROM spool WHERE id = ?", &remove, &cause);
    for (std::size_t i = 0; ok && i < ids.size(); ++i) {
        sqlite3_reset(remove.statement);
        sqlite_bind_text(&remove, 1, ids[i]);
        ok = sqlite3_step(remove.statement) == SQLITE_DONE;
        if (!ok) {
            cause = sqlite_error(&db_);
        }
    }
    if (ok && test_point) {
        test_point("spool-delete");
    }
    if (ok && sqlite_exec(&db_, "COMMIT", &cause)) {
        return true;
    }
    rollback(&db_);
    *error = "cannot update the spool " + path_ + ": " + cause;
    return false;
}

bool Spool::count(const std::string& target, std::uint64_t* for_target, std::uint64_t* for_others,
                  std::string* error) {
    SqliteStatement select;
    std::string cause;
    if (!sqlite_prepare(&db_, "SELECT COALESCE(SUM(target = ?1), 0), COALESCE(SUM(target <> ?1), 0) FROM spool",
                        &select, &cause)) {
        *error = "cannot read the spool " + path_ + ": " + cause;
        return false;
    }
    sqlite_bind_text(&select, 1, target);
    if (sqlite3_step(select.statement) != SQLITE_ROW) {
        *error = "cannot read the spool " + path_ + ": " + sqlite_error(&db_);
        return false;
    }
    *for_target = static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 0));
    *for_others = static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 1));
    return true;
}
