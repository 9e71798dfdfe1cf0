/*
 * Keeps records in an SQLite file shared by several processes until they are delivered. Each
 * operation hands its SQL as a function to read() or write(), which run it again while the file is
 * busy; write() also wraps it in a transaction. Both waits share busy_, which on_busy() uses to
 * pace the retries, to report a long wait and to ask whether to stop. open() must come first,
 * since it sets the path, the connection and the file identity that later commits are checked
 * against.
 */
#include "records/spool.h"

#include "records/lock_holder.h"
#include "records/system.h"

namespace {

constexpr auto kBusyNotice = std::chrono::seconds(5);
// Short steps: SQLite's own handler sleeps up to 100 ms a step once it has waited a while, so a
// writer that came first kept losing the lock to newcomers that poll every millisecond. Doubling
// from 1 ms to at most 8 ms keeps a waiter in the race without polling the lock away from a
// writer that has its next commit ready.
constexpr int kFirstBusyStepMs = 1;
constexpr int kLongestBusyStepMs = 8;

// The -wal and -shm files must move along with the main file: the -wal may hold commits that have
// not reached it yet.
std::string damaged_spool(const std::string& path, const std::string& cause) {
    std::string aside = path + ".damaged";
    return "the spool " + path + " is damaged (" + cause + "): move it aside with its -wal and -shm files, e.g. to " +
           aside + ", " + aside + "-wal and " + aside + "-shm; the next run makes a new one, and `sqlite3 " + aside +
           " .recover` prints the records it still holds as SQL";
}

// Extended result codes carry the primary code in their low byte, so the mask also catches the
// finer kinds: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
bool is_damage(int code) {
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

bool is_busy(int code) {
    return (code & 0xff) == SQLITE_BUSY;
}

// Has the form of an SQLite busy handler and is given to sqlite_open(), but read() and write()
// also call it themselves. It returns 1 to try again and 0 to stop; `count` is the number of
// earlier calls for the same lock.
int on_busy(void* context, int count) {
    auto* busy = static_cast<SpoolBusy*>(context);
    auto now = std::chrono::steady_clock::now();
    // The clock starts at the first refusal, not when the operation begins, and runs on through
    // its later retries until begin_wait() resets it.
    if (!busy->waiting) {
        busy->waiting = true;
        busy->since = now;
    }
    if ((busy->opening && busy->waits.give_up_opening && busy->waits.give_up_opening()) ||
        (busy->waits.give_up && busy->waits.give_up())) {
        return 0;
    }
    if (!busy->said && now - busy->since >= kBusyNotice) {
        // Set before the line is made, so that one wait reports at most once.
        busy->said = true;
        if (busy->waits.say) {
            std::string holder = sqlite_write_lock_holder(busy->path);
            busy->waits.say("records: the spool " + busy->path + " has been busy for 5 s" +
                            (holder.empty() ? "" : " (its write lock held by " + holder + ")") +
                            "; still waiting to " + busy->doing);
        }
    }
    int step = kFirstBusyStepMs;
    // Counts 0, 1, 2 and 3 give 1, 2, 4 and 8 ms; from then on it stays at 8.
    for (int i = 0; i < count && step < kLongestBusyStepMs; ++i) {
        step *= 2;
    }
    sqlite3_sleep(step);
    return 1;
}

// Must run before each operation, or the notice would count time from an earlier wait or be held
// back because that one was already reported.
void begin_wait(SpoolBusy* busy, const char* doing) {
    busy->doing = doing;
    busy->waiting = false;
    busy->said = false;
}

// The error is dropped because there may be nothing to roll back, as when BEGIN itself was
// refused.
void rollback(SqliteDb* db) {
    std::string ignored;
    sqlite_exec(db, "ROLLBACK", &ignored);
}

}  // namespace

bool Spool::open(const std::string& path, std::string* error, SpoolWaits waits) {
    // The path and the waits are stored before the database is opened, as on_busy() may need them
    // during the opening itself.
    path_ = path;
    busy_.path = path;
    busy_.waits = std::move(waits);
    if (!make_private_spool(path, error)) {
        return false;
    }
    // Stays set through the read and the write below, so give_up_opening can end either of them;
    // it is cleared before returning, after which only give_up counts.
    busy_.opening = true;
    begin_wait(&busy_, "open it");
    std::string cause;
    bool ok = sqlite_open(&db_, path, false, on_busy, &busy_, &cause);
    std::string ignored;
    // Remembers which file the path named at opening, for still_the_file() to compare with later.
    if (ok && !file_identity(path, &identity_, &ignored)) {
        identity_ = {};
    }
    // The table is made once; later opens only read, so that they never queue for the write lock.
    bool made = false;
    ok = ok && read(
                   [this, &made](std::string* why) {
                       SqliteStatement select;
                       if (!sqlite_prepare(&db_, "SELECT count(*) FROM sqlite_schema WHERE name = 'spool'", &select,
                                           why)) {
                           return false;
                       }
                       if (sqlite3_step(select.statement) != SQLITE_ROW) {
                           *why = sqlite_error(&db_);
                           return false;
                       }
                       made = sqlite3_column_int(select.statement, 0) > 0;
                       return true;
                   },
                   &cause);
    // Two processes may both find the table missing. The one that gets the write lock second then
    // meets a finished table, which IF NOT EXISTS lets pass.
    ok = ok && (made || write(
                            "open it",
                            [this](std::string* why) {
                                // seq is left out of the inserts, so SQLite numbers each row one
                                // above the largest present, which gives the order oldest() reads
                                // in. The UNIQUE id is what lets a repeated insert be ignored.
                                return sqlite_exec(&db_,
                                                   "CREATE TABLE IF NOT EXISTS spool (seq INTEGER PRIMARY KEY, id "
                                                   "TEXT NOT NULL UNIQUE, target TEXT NOT NULL, record TEXT NOT NULL, "
                                                   "queued TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', "
                                                   "'now')));"
                                                   "CREATE INDEX IF NOT EXISTS spool_target ON spool (target, seq)",
                                                   why);
                            },
                            nullptr, nullptr, &cause));
    busy_.opening = false;
    // The handle is tested first because a failed opening may leave none to ask for an error code.
    if (!ok) {
        *error = db_.db && is_damage(sqlite3_extended_errcode(db_.db)) ? damaged_spool(path, cause)
                                                                         : "cannot open the spool " + path + ": " + cause;
    }
    return ok;
}

// Ends in one of three ways: a single row "ok" passes; reported problems, or an error code that
// itself means damage, give the advice to move the file aside; any other failure says only that
// the check could not be made.
bool Spool::check(std::string* error) {
    std::vector<std::string> problems;
    std::string cause;
    bool ran = read(
        [this, &problems](std::string* why) {
            // read() may run this function more than once, so rows from a refused try are thrown
            // away first.
            problems.clear();
            SqliteStatement select;
            // The 3 stops the check after three problems, and each is cut to 200 characters below,
            // which keeps the message short.
            if (!sqlite_prepare(&db_, "PRAGMA quick_check(3)", &select, why)) {
                return false;
            }
            int step;
            while ((step = sqlite3_step(select.statement)) == SQLITE_ROW) {
                problems.push_back(sqlite_column_text(&select, 0).value_or("?"));
            }
            if (step != SQLITE_DONE) {
                *why = sqlite_error(&db_);
                return false;
            }
            return true;
        },
        &cause);
    if (ran && problems.size() == 1 && problems[0] == "ok") {
        return true;
    }
    if (ran) {
        cause = "SQLite's quick check:";
        for (const std::string& problem : problems) {
            cause += " " + problem.substr(0, 200) + ";";
        }
        cause.pop_back();
    } else if (!is_damage(sqlite3_extended_errcode(db_.db))) {
        *error = "cannot check the spool " + path_ + ": " + cause;
        return false;
    }
    *error = damaged_spool(path_, cause);
    return false;
}

// `work` may run several times and must reset whatever it fills in. Only a busy error is tried
// again; other errors return at once with the cause that `work` set.
bool Spool::read(const std::function<bool(std::string* cause)>& work, std::string* cause) {
    begin_wait(&busy_, "read it");
    for (;;) {
        if (work(cause)) {
            return true;
        }
        // A count of 0 makes this pause the shortest step, 1 ms, however many tries came before.
        if (!is_busy(sqlite3_extended_errcode(db_.db)) || on_busy(&busy_, 0) == 0) {
            return false;
        }
    }
}

// Each try is one short transaction; one refused as busy (past SQLite's handler, as some are)
// is tried again, for as long as it takes.
bool Spool::write(const char* doing, const std::function<bool(std::string* cause)>& work,
                  const TestPoint& test_point, const char* point, std::string* cause) {
    begin_wait(&busy_, doing);
    for (;;) {
        // IMMEDIATE takes the write lock at the start, so another writer is met here and not
        // halfway through the work.
        bool ok = sqlite_exec(&db_, "BEGIN IMMEDIATE", cause) && work(cause);
        // Called with the changes made but not yet committed: a process stopped here leaves the
        // spool as it was before.
        if (ok && test_point) {
            test_point(point);
        }
        if (ok && sqlite_exec(&db_, "COMMIT", cause)) {
            return true;
        }
        // Read before the rollback, whose own result would replace the code on the connection.
        int code = sqlite3_extended_errcode(db_.db);
        rollback(&db_);
        if (!is_busy(code) || on_busy(&busy_, 0) == 0) {
            return false;
        }
    }
}

// A spool removed or replaced while this connection is open takes commits that no later run
// sees: they count as not kept.
bool Spool::still_the_file(std::string* cause) const {
    FileIdentity now;
    std::string why;
    if (!file_identity(path_, &now, &why)) {
        *cause = "the file is gone (" + why + ")";
        return false;
    }
    // Both parts are compared because a file number is unique only within its volume.
    if (now.volume != identity_.volume || now.file != identity_.file) {
        *cause = "the file was replaced while this run had it open";
        return false;
    }
    return true;
}

namespace {

bool insert_entry(SqliteDb* db, SqliteStatement* insert, const SpoolEntry& entry, std::string* cause) {
    // A statement that has been stepped takes new values only after a reset; without it the binds
    // of the second entry would be refused.
    sqlite3_reset(insert->statement);
    sqlite_bind_text(insert, 1, entry.id);
    sqlite_bind_text(insert, 2, entry.target);
    sqlite_bind_text(insert, 3, entry.record);
    if (sqlite3_step(insert->statement) != SQLITE_DONE) {
        *cause = sqlite_error(db);
        return false;
    }
    return true;
}

// An id already in the spool is skipped and the step still ends in SQLITE_DONE, so insert_entry()
// reports success and the older row keeps its target and record.
constexpr const char* kInsert = "INSERT OR IGNORE INTO spool (id, target, record) VALUES (?, ?, ?)";

}  // namespace

bool Spool::add(const std::string& id, const std::string& target, const std::string& record,
                const TestPoint& test_point, std::string* error) {
    std::string cause;
    if (!add_all({{id, target, record}}, test_point, &cause)) {
        *error = "cannot keep the record in the spool " + path_ + ": " + cause;
        return false;
    }
    return true;
}

// All entries are kept or none: a failure at one of them makes write() roll back those before it.
// The file is checked again after the commit, as it may be removed between the first check and the
// commit; the answer is then false although the commit went through.
bool Spool::add_all(const std::vector<SpoolEntry>& entries, const TestPoint& test_point, std::string* cause) {
    return write(
               "keep a record",
               [this, &entries](std::string* why) {
                   SqliteStatement insert;
                   if (!sqlite_prepare(&db_, kInsert, &insert, why)) {
                       return false;
                   }
                   for (const SpoolEntry& entry : entries) {
                       if (!insert_entry(&db_, &insert, entry, why)) {
                           return false;
                       }
                   }
                   // Checked before the commit too, so that a record said not kept is not
                   // delivered from a removed spool either.
                   return still_the_file(why);
               },
               test_point, "spool-commit", cause) &&
           still_the_file(cause);
}

bool Spool::oldest(const std::string& target, std::size_t limit, std::vector<SpooledRecord>* records,
                   std::string* error) {
    std::string cause;
    bool ok = read(
        [&](std::string* why) {
            // Cleared on each try, so that a retry after a busy error does not list the first rows
            // twice.
            records->clear();
            SqliteStatement select;
            if (!sqlite_prepare(&db_, "SELECT id, record FROM spool WHERE target = ? ORDER BY seq LIMIT ?", &select,
                                why)) {
                return false;
            }
            sqlite_bind_text(&select, 1, target);
            sqlite3_bind_int64(select.statement, 2, static_cast<sqlite3_int64>(limit));
            int step;
            while ((step = sqlite3_step(select.statement)) == SQLITE_ROW) {
                records->push_back(
                    {sqlite_column_text(&select, 0).value_or(""), sqlite_column_text(&select, 1).value_or("")});
            }
            // The loop also ends on an error; only SQLITE_DONE means that the list is complete.
            if (step != SQLITE_DONE) {
                *why = sqlite_error(&db_);
                return false;
            }
            return true;
        },
        &cause);
    if (!ok) {
        *error = "cannot read the spool " + path_ + ": " + cause;
    }
    return ok;
}

// Deletes by id alone, in one transaction, and an id no longer there is no error. Call it only
// after the database has committed the records: if the process ends in between, they stay here and
// are sent again, which the insert by id tolerates.
bool Spool::remove(const std::vector<std::string>& ids, const TestPoint& test_point, std::string* error) {
    std::string cause;
    bool ok = write(
        "deliver records",
        [this, &ids](std::string* why) {
            SqliteStatement remove;
            if (!sqlite_prepare(&db_, "DELETE FROM spool WHERE id = ?", &remove, why)) {
                return false;
            }
            for (const std::string& id : ids) {
                sqlite3_reset(remove.statement);
                sqlite_bind_text(&remove, 1, id);
                if (sqlite3_step(remove.statement) != SQLITE_DONE) {
                    *why = sqlite_error(&db_);
                    return false;
                }
            }
            return true;
        },
        test_point, "spool-delete", &cause);
    if (!ok) {
        *error = "cannot update the spool " + path_ + ": " + cause;
    }
    return ok;
}

// A comparison is 1 or 0 in SQLite, so each SUM counts rows: with targets A, A and B, asking for A
// gives 2 and 1. On an empty spool SUM is NULL, which COALESCE turns into 0. Both outputs are set
// only on success.
bool Spool::count(const std::string& target, std::uint64_t* for_target, std::uint64_t* for_others,
                  std::string* error) {
    std::string cause;
    bool ok = read(
        [&](std::string* why) {
            SqliteStatement select;
            if (!sqlite_prepare(&db_,
                                "SELECT COALESCE(SUM(target = ?1), 0), COALESCE(SUM(target <> ?1), 0) FROM spool",
                                &select, why)) {
                return false;
            }
            sqlite_bind_text(&select, 1, target);
            // An aggregate without GROUP BY gives one row even for an empty table, so anything
            // else is an error.
            if (sqlite3_step(select.statement) != SQLITE_ROW) {
                *why = sqlite_error(&db_);
                return false;
            }
            *for_target = static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 0));
            *for_others = static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 1));
            return true;
        },
        &cause);
    if (!ok) {
        *error = "cannot read the spool " + path_ + ": " + cause;
    }
    return ok;
}
