// A records database, SQLite or PostgreSQL, behind one interface: open it (bringing its schema
// up to date, or for reading only checking it), insert rows idempotently, and read them back
// for the queries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/target.h"

using RowValues = std::vector<std::optional<std::string>>;

struct HistoryQuery {
    std::optional<std::string> serial;
    std::optional<std::string> port;
    std::optional<std::string> station;
    std::optional<std::string> firmware_sha256;
    std::optional<std::string> firmware_prefix;  // lower-case hex: the SHA-256s that start with it
    std::vector<std::string> results;  // empty: any
    std::optional<std::string> since;  // record time form (see records/dates.h), inclusive
    std::optional<std::string> until;  // exclusive
    std::uint64_t limit = 50;          // 0: all
};

enum class GroupBy { Firmware, Station, Day, Result };

struct StatsQuery {
    GroupBy by = GroupBy::Firmware;
    std::optional<std::string> serial;           // only this USB serial
    std::optional<std::string> firmware_prefix;  // only the SHA-256s that start with it
    std::optional<std::string> since;
    std::optional<std::string> until;
};

// What the statistics need of one row; the views are valid during the call that hands it over.
struct StatsInput {
    std::optional<std::string_view> group;
    std::string_view result;
    std::optional<double> seconds_total;
    std::string_view usb_serial;  // empty: none
    std::string_view started;     // bytes that sort as time does (one form per database)
    std::string_view id;          // bytes that sort as the ids do
};

class Store {
public:
    virtual ~Store() = default;
    // Connects. For writing, applies the migrations this database lacks (creating an SQLite
    // file); for reading, only checks the schema. A database whose schema is newer than this
    // program's is refused either way.
    virtual bool open(bool for_writing, std::string* error) = 0;
    // Inserts the rows in one transaction; a row whose id is already there is left as it is.
    virtual bool insert(const std::vector<RowValues>& rows, std::string* error) = 0;
    // Calls `row` with each matching record's text, newest first; `row` returns false to stop.
    virtual bool history(const HistoryQuery& query,
                         const std::function<bool(const std::string& id, const std::string& record)>& row,
                         std::string* error) = 0;
    virtual bool stats_rows(const StatsQuery& query, const std::function<void(const StatsInput&)>& row,
                            std::string* error) = 0;
    // The highest schema version applied (0: none yet).
    virtual bool schema_version(int* version, std::string* error) = 0;
};

// Asked while a store waits (for a server's answer, a busy file): true ends the wait, and the
// call fails. A caller that may have to stop at any time gives it; null: never.
using GiveUp = std::function<bool()>;

std::unique_ptr<Store> make_store(const Target& target, GiveUp give_up = {});
std::unique_ptr<Store> make_sqlite_store(const Target& target, GiveUp give_up = {});
// `pq_library`: the libpq that open() loads (see kPqLibraryName).
std::unique_ptr<Store> make_postgres_store(const Target& target, const char* pq_library = kPqLibraryName,
                                           GiveUp give_up = {});
