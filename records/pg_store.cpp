// The PostgreSQL target through libpq, loaded when the store is opened. libpq waits for ever
// by default, so the connection and every statement have a 5 s deadline of our own: a server
// that accepts and never answers costs one attempt, not the delivery thread. libpq is only
// ever driven without blocking (the name lookup aside), so that a caller that has to stop is
// never left inside it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "records/pq_library.h"
#include "records/query_sql.h"
#include "records/schema.h"
#include "records/store.h"
#include "records/system.h"

namespace {

std::uint64_t big_endian(const char* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

using Clock = std::chrono::steady_clock;

// For each host tried, and for each statement.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// How often a wait asks whether to give up.
constexpr auto kGiveUpLook = std::chrono::milliseconds(50);
constexpr int kFetchRows = 10000;
// Any fixed number: every station takes the same lock while it migrates.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7307160016)";

// `pq` is null for a store that never loaded libpq; such a result is never filled.
struct Result {
    const PqLibrary* pq;
    PGresult* result = nullptr;
    explicit Result(const PqLibrary* library) : pq(library) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { reset(nullptr); }
    void reset(PGresult* next) {
        if (result) {
            pq->PQclear(result);
        }
        result = next;
    }
};

class PostgresStore : public Store {
public:
    PostgresStore(const Target& target, const char* pq_library, GiveUp give_up)
        : target_(target), pq_library_(pq_library), give_up_(std::move(give_up)) {}
    ~PostgresStore() override {
        if (connection_) {
            pq_->PQfinish(connection_);
        }
    }

    bool open(bool for_writing, std::string* error) override {
        if (!pq_ && !(pq_ = PqLibrary::load(pq_library_.c_str(), error))) {
            return false;
        }
        if (!connect(error)) {
            return false;
        }
        // libpq prints the server's notices on stderr by default: "relation ... already exists,
        // skipping" from each migration check, "terminating connection" as a server goes down.
        // None of them is ours to say; a failure says itself once in the delivery's line.
        pq_->PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
        if (pq_->PQsetnonblocking(connection_, 1) != 0) {
            *error = fail("cannot use", pq_->PQerrorMessage(connection_));
            return false;
        }
        Result result(pq_.get());
        if (!exec("SET TimeZone = 'UTC'", {}, &result, PGRES_COMMAND_OK, error)) {
            return false;
        }
        return for_writing ? migrate(error) : check_schema(error);
    }

    bool insert(const std::vector<RowValues>& rows, std::string* error) override {
        // One statement for the whole batch: one round trip, committed or not as a whole.
        std::vector<std::optional<std::string>> params;
        for (const RowValues& row : rows) {
            params.insert(params.end(), row.begin(), row.end());
        }
        Result result(pq_.get());
        return alive(error) &&
               exec(insert_statement(Dialect::Postgres, rows.size()), params, &result, PGRES_COMMAND_OK, error);
    }

    bool history(const HistoryQuery& query,
                 const std::function<bool(const std::string& id, const std::string& record)>& row,
                 std::string* error) override {
        SqlQuery sql = history_sql(query, Dialect::Postgres);
        return each_row(sql, [&](PGresult* result, int r) {
            return row(pq_->PQgetvalue(result, r, 0), pq_->PQgetvalue(result, r, 1));
        }, error);
    }

    bool stats_rows(const StatsQuery& query, const std::function<void(const StatsInput&)>& row,
                    std::string* error) override {
        SqlQuery sql = stats_sql(query, Dialect::Postgres);
        StatsInput input;
        char started[8];
        return each_row(sql, [&](PGresult* result, int r) {
            auto view = [this, result, r](int column) {
                return std::string_view(pq_->PQgetvalue(result, r, column),
                                        static_cast<std::size_t>(pq_->PQgetlength(result, r, column)));
            };
            // Binary columns: text as its bytes, float8 and timestamptz (microseconds) as 8
            // bytes big-endian, uuid as 16 bytes.
            input.group = pq_->PQgetisnull(result, r, 0) ? std::nullopt : std::optional<std::string_view>(view(0));
            input.result = view(1);
            input.seconds_total.reset();
            if (!pq_->PQgetisnull(result, r, 2) && pq_->PQgetlength(result, r, 2) == 8) {
                std::uint64_t bits = big_endian(pq_->PQgetvalue(result, r, 2));
                double seconds;
                std::memcpy(&seconds, &bits, sizeof seconds);
                input.seconds_total = seconds;
            }
            input.usb_serial = view(3);
            input.started = {};
            if (pq_->PQgetlength(result, r, 4) == 8) {
                // The sign bit flipped, so the bytes sort as the times do, before 2000 too.
                std::memcpy(started, pq_->PQgetvalue(result, r, 4), sizeof started);
                started[0] = static_cast<char>(started[0] ^ 0x80);
                input.started = std::string_view(started, sizeof started);
            }
            input.id = view(5);
            row(input);
            return true;
        }, error, true);
    }

    bool schema_version(int* version, std::string* error) override {
        Result result(pq_.get());
        if (!exec("SELECT to_regclass('schema_version') IS NOT NULL", {}, &result, PGRES_TUPLES_OK, error)) {
            return false;
        }
        if (std::string_view(pq_->PQgetvalue(result.result, 0, 0)) != "t") {
            *version = 0;
            return true;
        }
        if (!exec("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, &result, PGRES_TUPLES_OK, error)) {
            return false;
        }
        *version = std::atoi(pq_->PQgetvalue(result.result, 0, 0));
        return true;
    }

private:
    std::string no_answer() const { return "no answer from " + target_.shown + " within 5 s"; }

    // libpq's connection steps, each waited for here: the deadline starts again with each
    // socket (libpq goes on to the next host or address on its own).
    bool connect(std::string* error) {
        const char* keys[] = {"dbname", "application_name", nullptr};
        const char* values[] = {target_.connect.c_str(), "vxt7-flash", nullptr};
        connection_ = pq_->PQconnectStartParams(keys, values, 1);
        if (!connection_) {
            *error = fail("cannot connect to", "out of memory");
            return false;
        }
        PostgresPollingStatusType step = PGRES_POLLING_WRITING;  // as the steps begin
        int socket = -1;
        Clock::time_point deadline;
        while ((step == PGRES_POLLING_READING || step == PGRES_POLLING_WRITING) &&
               pq_->PQstatus(connection_) != CONNECTION_BAD) {
            if (pq_->PQsocket(connection_) != socket) {
                socket = pq_->PQsocket(connection_);
                deadline = Clock::now() + kAnswerLimit;
            }
            if (!wait_socket(step == PGRES_POLLING_WRITING, deadline, error)) {
                return false;
            }
            step = pq_->PQconnectPoll(connection_);
        }
        if (pq_->PQstatus(connection_) != CONNECTION_OK) {
            *error = fail("cannot connect to", pq_->PQerrorMessage(connection_));
            return false;
        }
        return true;
    }

    std::string fail(const char* what, const std::string& cause) const {
        return std::string(what) + " " + target_.shown + ": " + scrub_message(target_, cause);
    }

    // Sends one statement and waits for its result until the deadline; past it the connection
    // is dropped (a server that does not answer would not answer a cancel either).
    bool exec(const std::string& sql, const std::vector<std::optional<std::string>>& params, Result* out,
              ExecStatusType expected, std::string* error, int result_format = 0) {
        if (!alive(error)) {
            return false;
        }
        std::vector<const char*> values;
        for (const auto& param : params) {
            values.push_back(param ? param->c_str() : nullptr);
        }
        if (!pq_->PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, result_format)) {
            *error = fail("cannot send to", pq_->PQerrorMessage(connection_));
            return false;
        }
        Clock::time_point deadline = Clock::now() + kAnswerLimit;
        int flushed;
        while ((flushed = pq_->PQflush(connection_)) == 1) {
            if (!wait_socket(true, deadline, error)) {
                return false;
            }
            if (!pq_->PQconsumeInput(connection_)) {
                *error = fail("lost the connection to", pq_->PQerrorMessage(connection_));
                return false;
            }
        }
        if (flushed < 0) {
            *error = fail("cannot send to", pq_->PQerrorMessage(connection_));
            return false;
        }
        bool have = false;
        for (;;) {
            while (pq_->PQisBusy(connection_)) {
                if (!wait_socket(false, deadline, error)) {
                    return false;
                }
                if (!pq_->PQconsumeInput(connection_)) {
                    *error = fail("lost the connection to", pq_->PQerrorMessage(connection_));
                    return false;
                }
            }
            PGresult* next = pq_->PQgetResult(connection_);
            if (!next) {
                break;
            }
            if (!have) {
                out->reset(next);
                have = true;
            } else {
                pq_->PQclear(next);
            }
        }
        if (!have || pq_->PQresultStatus(out->result) != expected) {
            *error = fail("error from",
                          have ? pq_->PQresultErrorMessage(out->result) : pq_->PQerrorMessage(connection_));
            return false;
        }
        return true;
    }

    bool wait_socket(bool write, Clock::time_point deadline, std::string* error) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            bool giving_up = give_up_ && give_up_();
            if (left.count() <= 0 || giving_up) {
                *error = giving_up ? "gave up waiting for " + target_.shown : no_answer();
                pq_->PQfinish(connection_);
                connection_ = nullptr;
                return false;
            }
            if (give_up_) {
                left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUpLook));
            }
            int ready = wait_socket_ready(pq_->PQsocket(connection_), write, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
            if (ready < 0) {
                *error = fail("lost the connection to", "poll failed");
                return false;
            }
        }
    }

    bool alive(std::string* error) {
        if (!connection_ || pq_->PQstatus(connection_) != CONNECTION_OK) {
            *error = "lost the connection to " + target_.shown;
            return false;
        }
        return true;
    }

    // Runs a query through a cursor, a bounded number of rows at a time.
    // `binary`: the rows in PostgreSQL's binary form, which spares the server the text of each value.
    bool each_row(const SqlQuery& sql, const std::function<bool(PGresult*, int)>& row, std::string* error,
                  bool binary = false) {
        std::vector<std::optional<std::string>> params(sql.params.begin(), sql.params.end());
        Result result(pq_.get());
        if (!alive(error) || !exec("BEGIN READ ONLY", {}, &result, PGRES_COMMAND_OK, error) ||
            !exec("DECLARE rows NO SCROLL CURSOR FOR " + sql.sql, params, &result, PGRES_COMMAND_OK, error)) {
            return false;
        }
        const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM rows";
        for (;;) {
            if (!exec(fetch, {}, &result, PGRES_TUPLES_OK, error, binary ? 1 : 0)) {
                return false;
            }
            int count = pq_->PQntuples(result.result);
            for (int r = 0; r < count; ++r) {
                if (!row(result.result, r)) {
                    return exec("COMMIT", {}, &result, PGRES_COMMAND_OK, error);
                }
            }
            if (count < kFetchRows) {
                return exec("COMMIT", {}, &result, PGRES_COMMAND_OK, error);
            }
        }
    }

    bool check_schema(std::string* error) {
        int version = 0;
        if (!schema_version(&version, error)) {
            return false;
        }
        if (version == 0) {
            *error = target_.shown + " holds no vxt7-flash records (no schema_version table)";
            return false;
        }
        if (version > latest_schema_version()) {
            *error = newer_schema_message(target_.shown, version);
            return false;
        }
        return true;
    }

    bool migrate(std::string* error) {
        Result result(pq_.get());
        int version = 0;
        // Several stations may create the schema at once: the lock makes them take turns.
        bool ok = exec("BEGIN", {}, &result, PGRES_COMMAND_OK, error) &&
                  exec(kMigrationLock, {}, &result, PGRES_TUPLES_OK, error) &&
                  exec("CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY, applied "
                       "timestamptz NOT NULL DEFAULT now())",
                       {}, &result, PGRES_COMMAND_OK, error) &&
                  schema_version(&version, error);
        if (ok && version > latest_schema_version()) {
            *error = newer_schema_message(target_.shown, version);
            ok = false;
        }
        const auto& steps = migrations(Dialect::Postgres);
        for (int next = version + 1; ok && next <= latest_schema_version(); ++next) {
            for (const std::string& statement : steps[static_cast<std::size_t>(next - 1)]) {
                ok = ok && exec(statement, {}, &result, PGRES_COMMAND_OK, error);
            }
            ok = ok && exec("INSERT INTO schema_version (version, applied) VALUES ($1, now())", {std::to_string(next)}, &result,
                            PGRES_COMMAND_OK, error);
        }
        if (ok && exec("COMMIT", {}, &result, PGRES_COMMAND_OK, error)) {
            return true;
        }
        if (connection_ && pq_->PQstatus(connection_) == CONNECTION_OK) {
            std::string ignored;
            exec("ROLLBACK", {}, &result, PGRES_COMMAND_OK, &ignored);
        }
        return false;
    }

    Target target_;
    std::string pq_library_;
    GiveUp give_up_;
    std::unique_ptr<PqLibrary> pq_;  // loaded by open; outlives connection_ (see the destructor)
    PGconn* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_postgres_store(const Target& target, const char* pq_library, GiveUp give_up) {
    return std::make_unique<PostgresStore>(target, pq_library, std::move(give_up));
}
