/*
 * Builds the text of two SELECTs over `updates` together with the values they bind. Where collects
 * the conditions one at a time: each value goes through place(), which appends it to the query's
 * params and returns the placeholder to write. SQLite's `?` binds by position, so values must be
 * placed in the order their placeholders stand in the final text; this is why the LIMIT is placed
 * after the conditions.
 */
#include "records/query_sql.h"

namespace {

struct Where {
    Dialect dialect;
    SqlQuery* query;
    std::string text;

    // The value is pushed first, so the new size is already its number counted from 1: the third
    // value placed gives `$3`.
    std::string place(const std::string& value) {
        query->params.push_back(value);
        return dialect == Dialect::Postgres ? "$" + std::to_string(query->params.size()) : "?";
    }
    void add(const std::string& condition) { text += (text.empty() ? " WHERE " : " AND ") + condition; }
    void equal(const char* column, const std::optional<std::string>& value) {
        if (value) {
            add(std::string(column) + " = " + place(*value));
        }
    }
    // A range rather than LIKE, so the index serves it in either database: lower-case hex
    // digits all sort before 'g'.
    void prefix(const char* column, const std::optional<std::string>& value) {
        if (value) {
            add(std::string(column) + " >= " + place(*value));
            add(std::string(column) + " < " + place(*value + "g"));
        }
    }
    void window(const std::optional<std::string>& since, const std::optional<std::string>& until) {
        // PostgreSQL compares timestamps; SQLite compares the record's own UTC text, which
        // sorts as time does.
        const char* cast = dialect == Dialect::Postgres ? "::timestamptz" : "";
        if (since) {
            add("started >= " + place(*since) + cast);
        }
        if (until) {
            add("started < " + place(*until) + cast);
        }
    }
};

}  // namespace

SqlQuery history_sql(const HistoryQuery& query, Dialect dialect) {
    SqlQuery sql;
    Where where{dialect, &sql, {}};
    where.equal("usb_serial", query.serial);
    where.equal("port", query.port);
    where.equal("station", query.station);
    where.equal("firmware_sha256", query.firmware_sha256);
    where.prefix("firmware_sha256", query.firmware_prefix);
    // With no other filter, two results give `result IN ($1, $2)` in PostgreSQL and `result IN (?,
    // ?)` in SQLite. An empty list adds no condition, since PostgreSQL rejects `IN ()`.
    if (!query.results.empty()) {
        std::string list;
        for (const std::string& result : query.results) {
            list += (list.empty() ? "" : ", ") + where.place(result);
        }
        where.add("result IN (" + list + ")");
    }
    where.window(query.since, query.until);
    std::string id = dialect == Dialect::Postgres ? "id::text" : "id";
    // The id settles the order of records with an equal start time, so a LIMIT cuts at the same
    // place each time.
    sql.sql = "SELECT " + id + ", record FROM updates" + where.text + " ORDER BY started DESC, id DESC";
    if (query.limit != 0) {
        sql.sql += " LIMIT " + where.place(std::to_string(query.limit)) + (dialect == Dialect::Postgres ? "::bigint" : "");
    }
    return sql;
}

SqlQuery stats_sql(const StatsQuery& query, Dialect dialect) {
    SqlQuery sql;
    Where where{dialect, &sql, {}};
    where.equal("usb_serial", query.serial);
    where.prefix("firmware_sha256", query.firmware_prefix);
    where.window(query.since, query.until);
    bool pg = dialect == Dialect::Postgres;
    std::string group;
    switch (query.by) {
        case GroupBy::Firmware: group = "firmware_sha256"; break;
        case GroupBy::Station: group = "station"; break;
        case GroupBy::Result: group = "result"; break;
        // A timestamptz must be brought to UTC first, or the day would follow the session's time
        // zone; SQLite's text is UTC already and its first 10 characters are YYYY-MM-DD.
        case GroupBy::Day: group = pg ? "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD')" : "substr(started, 1, 10)"; break;
    }
    // There is no GROUP BY: each matching update comes back as its own row, labelled with its
    // group.
    sql.sql = "SELECT " + group + ", result, seconds_total, usb_serial, started, id FROM updates" + where.text;
    return sql;
}
