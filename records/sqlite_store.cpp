// The SQLite target: one file on this station's disk, WAL, a busy time-out of 5 s, and
// each write in a BEGIN IMMEDIATE transaction so two writers never deadlock on upgrading a lock.
#include <cstdio>
#include <cstdlib>

#include "flash/file_open.h"
#include "records/query_sql.h"
#include "records/schema.h"
#include "records/sqlite_db.h"
#include "records/store.h"
#include "records/system.h"

namespace {

constexpr int kBusyMs = 5000;
constexpr int kBusyStepMs = 10;

// Holds one connection and one reusable insert statement. open() must succeed before the other
// calls, which use the connection unchecked. The busy handler keeps a pointer to this object, so
// it must stay at one address while the connection is open.
class SqliteStore : public Store {
public:
    SqliteStore(const Target& target, GiveUp give_up) : target_(target), give_up_(std::move(give_up)) {}

    bool open(bool for_writing, std::string* error) override {
        const std::string& path = target_.connect;
        // The network first: a share that is not reachable has no file either.
        if (std::string remote = network_storage(path); !remote.empty()) {
            *error = "the database " + path + " is on a network file system (" + remote +
                     "): SQLite's log needs a local disk; a plant uses PostgreSQL";
            return false;
        }
        FileStatus status;
        // Only a reader needs the file to exist already; a writer creates it below.
        if (!for_writing && !file_status(path, &status)) {
            *error = "no database at " + path;
            return false;
        }
        std::string cause;
        if (!for_writing) {
            // The queries only read: a read-only connection writes, creates and switches nothing,
            // and works for a user who may read the file but not write it.
            if (!sqlite_open_read_only(&db_, path, kBusyMs, &cause)) {
                *error = "cannot open the database " + path + ": " + cause;
                return false;
            }
            // The queries read whole windows of rows: mapped pages spare a copy of each.
            sqlite_exec(&db_, "PRAGMA mmap_size = 4294967296", &cause);
            // This is the first query on the connection, so a WAL index that cannot be used shows
            // up here rather than at the open. The explanation must follow directly, as it looks
            // at the connection's last error code.
            if (!check_schema(error)) {
                explain_read_only_wal(error);
                return false;
            }
            return true;
        }
        // wait_busy calls give_up_ without testing it, so that handler is installed only when
        // there is one. Otherwise SQLite's own time-out waits equally long.
        bool opened = give_up_ ? sqlite_open(&db_, path, for_writing, wait_busy, this, &cause)
                               : sqlite_open(&db_, path, for_writing, kBusyMs, &cause);
        if (!opened) {
            *error = "cannot open the database " + path + ": " + cause;
            return false;
        }
        return migrate(error);
    }

    // Binds each row in turn to the same statement inside one transaction. A row that fails undoes
    // those before it, so after a failure none of this call's rows are kept.
    bool insert(const std::vector<RowValues>& rows, std::string* error) override {
        std::string cause;
        // Prepared at the first insert and kept for later calls. The schema has to be in place by
        // then, which open() for writing sees to through migrate().
        if (!insert_.statement && !sqlite_prepare(&db_, insert_statement(Dialect::Sqlite), &insert_, &cause)) {
            *error = fail("cannot write to", cause);
            return false;
        }
        // The write lock is taken here, so waiting for another writer happens before any row is
        // bound.
        if (!sqlite_exec(&db_, "BEGIN IMMEDIATE", &cause)) {
            *error = fail("cannot write to", cause);
            return false;
        }
        // Position ties the three together: row[0] belongs to columns[0] and goes to parameter 1,
        // as SQLite counts parameters from 1.
        const std::vector<Column>& columns = update_columns();
        for (const RowValues& row : rows) {
            // A statement that has been stepped takes no new bindings until it is reset. The reset
            // keeps the old bindings, so rows must have equal length: a shorter one would inherit
            // the previous row's last values.
            sqlite3_reset(insert_.statement);
            for (std::size_t i = 0; i < row.size(); ++i) {
                int index = static_cast<int>(i + 1);
                // A missing value falls through to sqlite_bind_text, which binds NULL; so does a
                // text column, or a value past the known columns, bound as text.
                if (i < columns.size() && row[i]) {
                    if (columns[i].kind == ColumnKind::Integer) {
                        // strtoll reads the leading digits and reports nothing here: "12x" is
                        // stored as 12, and text without a number as 0.
                        sqlite3_bind_int64(insert_.statement, index, std::strtoll(row[i]->c_str(), nullptr, 10));
                        continue;
                    }
                    if (columns[i].kind == ColumnKind::Real) {
                        sqlite3_bind_double(insert_.statement, index, std::strtod(row[i]->c_str(), nullptr));
                        continue;
                    }
                }
                sqlite_bind_text(&insert_, index, row[i]);
            }
            if (sqlite3_step(insert_.statement) != SQLITE_DONE) {
                // Taken before the reset and the rollback, which are calls on the same connection
                // and could replace the message.
                cause = sqlite_error(&db_);
                sqlite3_reset(insert_.statement);
                sqlite_exec(&db_, "ROLLBACK", &cause);
                *error = fail("cannot write to", cause);
                return false;
            }
        }
        sqlite3_reset(insert_.statement);
        if (!sqlite_exec(&db_, "COMMIT", &cause)) {
            // A failed COMMIT, for instance on a busy file, can leave the transaction open, and
            // the next BEGIN would then fail. The rollback's own message goes to `ignored` so that
            // `cause` still tells why the commit failed.
            std::string ignored;
            sqlite_exec(&db_, "ROLLBACK", &ignored);
            *error = fail("cannot write to", cause);
            return false;
        }
        return true;
    }

    bool history(const HistoryQuery& query,
                 const std::function<bool(const std::string& id, const std::string& record)>& row,
                 std::string* error) override {
        SqliteStatement statement;
        if (!run(history_sql(query, Dialect::Sqlite), &statement, error)) {
            return false;
        }
        int step;
        while ((step = sqlite3_step(statement.statement)) == SQLITE_ROW) {
            // A false from the callback is a wanted stop, not an error, so the result is true. The
            // statement's destructor then ends the unfinished read.
            if (!row(sqlite_column_text(&statement, 0).value_or(""), sqlite_column_text(&statement, 1).value_or(""))) {
                return true;
            }
        }
        return finished(step, error);
    }

    // Hands each row over as views into SQLite's own buffers, without copying. They hold until the
    // next step, so the callback must copy whatever it keeps.
    bool stats_rows(const StatsQuery& query, const std::function<void(const StatsInput&)>& row,
                    std::string* error) override {
        SqliteStatement statement;
        if (!run(stats_sql(query, Dialect::Sqlite), &statement, error)) {
            return false;
        }
        int step;
        StatsInput input;
        sqlite3_stmt* s = statement.statement;
        // The text is fetched before its length, because the fetch may convert the value. NULL
        // becomes an empty view.
        auto view = [s](int column) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
            return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
        };
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            // Tested for NULL separately, because view() would make a missing group look like an
            // empty one.
            input.group = sqlite3_column_type(s, 0) == SQLITE_NULL ? std::nullopt
                                                                    : std::optional<std::string_view>(view(0));
            input.result = view(1);
            input.seconds_total = sqlite3_column_type(s, 2) == SQLITE_NULL
                                      ? std::nullopt
                                      : std::optional<double>(sqlite3_column_double(s, 2));
            input.usb_serial = view(3);
            input.started = view(4);
            input.id = view(5);
            row(input);
        }
        return finished(step, error);
    }

    bool schema_version(int* version, std::string* error) override {
        SqliteStatement statement;
        std::string cause;
        // MAX over an empty table is NULL, which COALESCE turns into 0. A missing table fails at
        // the prepare and fills `cause`; a failing step leaves `cause` empty, and the connection's
        // message is used instead.
        if (!sqlite_prepare(&db_, "SELECT COALESCE(MAX(version), 0) FROM schema_version", &statement, &cause) ||
            sqlite3_step(statement.statement) != SQLITE_ROW) {
            *error = fail("no records schema in", cause.empty() ? sqlite_error(&db_) : cause);
            return false;
        }
        *version = sqlite3_column_int(statement.statement, 0);
        return true;
    }

private:
    // SQLite reads a WAL file only through its -shm index beside it: a user who may not write
    // the file, and may not create the index in its directory (or write the one there), gets
    // "unable to open database file" or a read-only error. Say what it is and what helps.
    void explain_read_only_wal(std::string* error) {
        int code = sqlite3_extended_errcode(db_.db);
        // The low byte is the primary code: SQLITE_READONLY_RECOVERY, 264, gives 8, which is
        // SQLITE_READONLY. Other errors keep the message they already have.
        bool wal_blocked = (code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY;
        if (!wal_blocked || !in_wal_mode(target_.connect)) {
            return;
        }
        const std::string& path = target_.connect;
        *error = "cannot read the database " + path + ": it is in WAL mode, and SQLite reads such a file only "
                 "where it may create or write its index " + path + "-shm (and " + path + "-wal): give this user "
                 "write access to the directory, or to those two files while a writer keeps them; or read a copy "
                 "(sqlite3 " + path + " \".backup COPY\" as a user who may write there); or record to PostgreSQL";
    }

    // The file header's read and write versions are 2 for WAL (bytes 18 and 19).
    static bool in_wal_mode(const std::string& path) {
        std::FILE* file = open_file(path, "rb");
        if (!file) {
            return false;
        }
        unsigned char header[20] = {};
        // Twenty bytes just reach offset 19. A shorter file, an empty one included, counts as not
        // in WAL mode.
        bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
        std::fclose(file);
        return read && header[18] == 2 && header[19] == 2;
    }

    // The read loops end at the first result that is not a row: SQLITE_DONE means all rows were
    // read, anything else a failure. Rows handed over before a failure are not taken back.
    bool finished(int step, std::string* error) {
        if (step != SQLITE_DONE) {
            *error = fail("cannot read", sqlite_error(&db_));
            return false;
        }
        return true;
    }

    std::string fail(const char* what, const std::string& cause) const {
        return std::string(what) + " the database " + target_.connect + ": " + cause;
    }

    // Prepares and binds but does not step: the caller runs the loop and owns the statement.
    // Parameters are bound in list order, params[0] to number 1.
    bool run(const SqlQuery& query, SqliteStatement* statement, std::string* error) {
        std::string cause;
        if (!sqlite_prepare(&db_, query.sql, statement, &cause)) {
            *error = fail("cannot read", cause);
            return false;
        }
        for (std::size_t i = 0; i < query.params.size(); ++i) {
            sqlite_bind_text(statement, static_cast<int>(i + 1), query.params[i]);
        }
        return true;
    }

    bool check_schema(std::string* error) {
        int version = 0;
        if (!schema_version(&version, error)) {
            return false;
        }
        // Only a newer schema is refused. An older one passes as it is, since nothing is migrated
        // on the reading path.
        if (version > latest_schema_version()) {
            *error = newer_schema_message(target_.shown, version);
            return false;
        }
        return true;
    }

    // Reads the version and applies the lacking steps in one immediate transaction. When two
    // processes open a new file together, the second waits for the lock, then sees the version the
    // first committed and has nothing left to apply. A failure midway leaves the schema as it was.
    bool migrate(std::string* error) {
        // Emptied because the code below takes a non-empty error as a message already given and
        // does not overwrite it.
        error->clear();
        std::string cause;
        if (!sqlite_exec(&db_, "BEGIN IMMEDIATE", &cause) ||
            !sqlite_exec(&db_,
                         "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied TEXT NOT NULL)",
                         &cause)) {
            *error = fail("cannot set up", cause);
            // If BEGIN itself failed there is nothing to roll back and this fails too, which is
            // why its result is dropped.
            std::string ignored;
            sqlite_exec(&db_, "ROLLBACK", &ignored);
            return false;
        }
        int version = 0;
        bool ok = schema_version(&version, error);
        if (ok && version > latest_schema_version()) {
            *error = newer_schema_message(target_.shown, version);
            ok = false;
        }
        const auto& steps = migrations(Dialect::Sqlite);
        // Step n sits at index n - 1. A file at version 1 with 3 as the latest runs steps[1] and
        // steps[2]; an up-to-date file runs none. New migrations must therefore go at the end of
        // the list.
        for (int next = version + 1; ok && next <= latest_schema_version(); ++next) {
            for (const std::string& statement : steps[static_cast<std::size_t>(next - 1)]) {
                ok = ok && sqlite_exec(&db_, statement, &cause);
            }
            // Each step leaves its own row, so MAX(version) in schema_version() gives the last one
            // applied.
            ok = ok && sqlite_exec(&db_,
                                   "INSERT INTO schema_version (version, applied) VALUES (" + std::to_string(next) +
                                       ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                                   &cause);
            if (!ok && error->empty()) {
                *error = fail("cannot set up", cause);
            }
        }
        if (ok && sqlite_exec(&db_, "COMMIT", &cause)) {
            return true;
        }
        // Still empty here only when the COMMIT failed; the earlier failures have set their
        // message.
        if (error->empty()) {
            *error = fail("cannot set up", cause);
        }
        std::string ignored;
        sqlite_exec(&db_, "ROLLBACK", &ignored);
        return false;
    }

    // SQLite's busy time-out, in steps that ask whether to give up.
    static int wait_busy(void* context, int count) {
        auto* store = static_cast<SqliteStore*>(context);
        // `count` is the number of earlier waits for this lock, so 500 * 10 reaches 5000 and ends
        // the wait after about 5 s. give_up_ is asked before each sleep, so a stop is noticed
        // within about one step.
        if (count * kBusyStepMs >= kBusyMs || store->give_up_()) {
            return 0;
        }
        sqlite3_sleep(kBusyStepMs);
        return 1;
    }

    Target target_;
    GiveUp give_up_;
    // Declared before insert_ so that, members being destroyed in reverse, the statement is
    // finalized before its connection closes.
    SqliteDb db_;
    SqliteStatement insert_;
};

}  // namespace

// Nothing is opened or checked yet; that happens in open().
std::unique_ptr<Store> make_sqlite_store(const Target& target, GiveUp give_up) {
    return std::make_unique<SqliteStore>(target, std::move(give_up));
}

// Any kind other than Postgres gets the SQLite store.
std::unique_ptr<Store> make_store(const Target& target, GiveUp give_up) {
    return target.kind == TargetKind::Postgres ? make_postgres_store(target, kPqLibraryName, std::move(give_up))
                                               : make_sqlite_store(target, std::move(give_up));
}
