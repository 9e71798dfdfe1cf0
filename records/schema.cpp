/*
 * Turns a JSON record into a row of `updates` and makes the SQL that creates and fills that table
 * in either database. One column list drives it: version_1() creates the columns from it,
 * record_row() extracts the values in its order, and insert_statement() names the columns and
 * numbers the placeholders the same way. The record's own text follows as the last column in all
 * three, so a change of order in one place must hold in the others.
 */
#include "records/schema.h"

#include <cmath>
#include <cstdint>

#include "records/uuid_v7.h"

// The tables below are never freed: a delivery thread still at work when the process ends (the
// wait at exit is bounded) reads them while the exit handlers run.
const std::vector<Column>& update_columns() {
    // A column added here also enters the CREATE TABLE of version 1, which a database already past
    // that version does not run again; such a database needs a migration of its own to get the
    // column.
    static const std::vector<Column>& columns = *new std::vector<Column>{
        {"id", ColumnKind::Uuid, {"id"}, true},
        {"station", ColumnKind::Text, {"station"}, false},
        {"host", ColumnKind::Text, {"host"}, false},
        {"port", ColumnKind::Text, {"port"}, false},
        {"usb_vid", ColumnKind::Text, {"usb", "vid"}, false},
        {"usb_pid", ColumnKind::Text, {"usb", "pid"}, false},
        {"usb_serial", ColumnKind::Text, {"usb", "serial"}, false},
        {"usb_product", ColumnKind::Text, {"usb", "product"}, false},
        {"firmware_path", ColumnKind::Text, {"firmware", "path"}, false},
        {"firmware_format", ColumnKind::Text, {"firmware", "format"}, false},
        {"firmware_size", ColumnKind::Integer, {"firmware", "size"}, false},
        {"firmware_extended_size", ColumnKind::Integer, {"firmware", "extended_size"}, false},
        {"firmware_sha256", ColumnKind::Text, {"firmware", "sha256"}, false},
        {"firmware_image_sha256", ColumnKind::Text, {"firmware", "image_sha256"}, false},
        {"local_crc", ColumnKind::Integer, {"local_crc"}, false},
        {"remote_crc", ColumnKind::Integer, {"remote_crc"}, false},
        {"before_crc", ColumnKind::Integer, {"before_crc"}, false},
        {"result", ColumnKind::Text, {"result"}, true},
        {"exit_code", ColumnKind::Integer, {"exit_code"}, false},
        {"blocks", ColumnKind::Integer, {"blocks"}, false},
        {"skipped", ColumnKind::Integer, {"skipped"}, false},
        {"resends", ColumnKind::Integer, {"resends"}, false},
        {"seconds_link", ColumnKind::Real, {"seconds", "link"}, false},
        {"seconds_compare", ColumnKind::Real, {"seconds", "compare"}, false},
        {"seconds_program", ColumnKind::Real, {"seconds", "program"}, false},
        {"seconds_verify", ColumnKind::Real, {"seconds", "verify"}, false},
        {"seconds_reset", ColumnKind::Real, {"seconds", "reset"}, false},
        {"seconds_total", ColumnKind::Real, {"seconds", "total"}, false},
        {"started", ColumnKind::Time, {"started"}, true},
        {"version", ColumnKind::Text, {"version"}, false},
    };
    return columns;
}

namespace {

// YYYY-MM-DDTHH:MM:SS.mmmZ, the form the records are written in, so that text order is time order.
bool is_record_time(const std::string& text) {
    // Here 'd' stands for a digit and any other character for itself. The array's size counts the
    // closing zero, so a time must have exactly 24 characters.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != sizeof kShape - 1) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

std::string column_type(const Column& column, Dialect dialect) {
    bool pg = dialect == Dialect::Postgres;
    switch (column.kind) {
        case ColumnKind::Integer: return pg ? "bigint" : "INTEGER";
        case ColumnKind::Real: return pg ? "double precision" : "REAL";
        // SQLite keeps the time as the record's text, which the fixed shape checked by
        // is_record_time() makes sortable; PostgreSQL gets a real timestamp.
        case ColumnKind::Time: return pg ? "timestamptz" : "TEXT";
        case ColumnKind::Uuid: return pg ? "uuid" : "TEXT";
        case ColumnKind::Text: break;
    }
    return pg ? "text" : "TEXT";
}

std::vector<std::string> version_1(Dialect dialect) {
    std::string table = "CREATE TABLE updates (";
    for (const Column& column : update_columns()) {
        table += std::string(column.name) + " " + column_type(column, dialect);
        // The id becomes the primary key, which `ON CONFLICT (id)` in insert_statement() relies
        // on: without a unique key on id both databases refuse that clause.
        table += std::string_view(column.name) == "id" ? " PRIMARY KEY" : (column.required ? " NOT NULL" : "");
        table += ", ";
    }
    table += dialect == Dialect::Postgres ? "record text NOT NULL)" : "record TEXT NOT NULL)";
    return {table, "CREATE INDEX updates_usb_serial ON updates (usb_serial)",
            "CREATE INDEX updates_started ON updates (started)",
            "CREATE INDEX updates_firmware_sha256 ON updates (firmware_sha256)"};
}

// The index holds station before started, so the rows of one station lie together in time order
// and its newest can be read from the end without a sort. The statement suits both dialects, hence
// no parameter.
std::vector<std::string> version_2() {
    // The dashboard's per-station view reads a station's newest rows.
    return {"CREATE INDEX updates_station_started ON updates (station, started)"};
}

}  // namespace

// The values are complete only when this returns true: a failure at a later column leaves the
// earlier ones in `values`.
bool record_row(const std::string& record_text, std::vector<std::optional<std::string>>* values,
                std::string* error) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next test with the same message as an array or a bare number.
    nlohmann::json record = nlohmann::json::parse(record_text, nullptr, false);
    if (!record.is_object()) {
        *error = "the record is not a JSON object";
        return false;
    }
    values->clear();
    for (const Column& column : update_columns()) {
        const nlohmann::json* value = &record;
        // Walks down one key at a time: {"usb", "serial"} first steps into the `usb` object, then
        // to its `serial`. A missing or non-object `usb` ends the walk as if the value itself were
        // missing.
        for (const char* key : column.key) {
            if (!value->is_object() || !value->contains(key)) {
                value = nullptr;
                break;
            }
            value = &(*value)[key];
        }
        if (!value || value->is_null()) {
            if (column.required) {
                *error = std::string("the record has no ") + column.name;
                return false;
            }
            // An empty optional holds the column's place; skipping it would shift each later value
            // into the wrong column.
            values->emplace_back();
            continue;
        }
        // A value that is present must have the right type even in an optional column; it is
        // refused, not stored as null.
        bool fits = false;
        std::string text;
        switch (column.kind) {
            case ColumnKind::Text:
                fits = value->is_string();
                text = fits ? value->get<std::string>() : "";
                break;
            case ColumnKind::Uuid:
                fits = value->is_string() && is_uuid_text(value->get<std::string>());
                text = fits ? value->get<std::string>() : "";
                break;
            case ColumnKind::Time:
                fits = value->is_string() && is_record_time(value->get<std::string>());
                text = fits ? value->get<std::string>() : "";
                break;
            case ColumnKind::Integer:
                // A number written with a fraction, such as 3.0, is a float to the JSON library
                // and does not fit here.
                fits = value->is_number_integer();
                text = fits ? std::to_string(value->get<std::int64_t>()) : "";
                break;
            case ColumnKind::Real:
                // Whole numbers fit a Real column too: 2 passes and is stored as the text "2".
                fits = value->is_number() && std::isfinite(value->get<double>());
                text = fits ? value->dump() : "";
                break;
        }
        if (!fits) {
            *error = std::string("the record's ") + column.name + " is not what it should be";
            return false;
        }
        values->push_back(text);
    }
    // The text goes in as it was received, not written out again from the parsed JSON, so key
    // order and number forms are kept.
    values->push_back(record_text);
    return true;
}

// Element 0 is version 1. Both lists must keep the same length, because latest_schema_version()
// takes its number from SQLite's list alone.
const std::vector<std::vector<std::string>>& migrations(Dialect dialect) {
    static const auto& sqlite = *new std::vector<std::vector<std::string>>{version_1(Dialect::Sqlite), version_2()};
    static const auto& postgres =
        *new std::vector<std::vector<std::string>>{version_1(Dialect::Postgres), version_2()};
    return dialect == Dialect::Sqlite ? sqlite : postgres;
}

int latest_schema_version() {
    return static_cast<int>(migrations(Dialect::Sqlite).size());
}

// `rows` must be at least 1, as VALUES with nothing after it is not valid SQL.
std::string insert_statement(Dialect dialect, std::size_t rows) {
    std::string names;
    for (const Column& column : update_columns()) {
        names += std::string(column.name) + ", ";
    }
    names += "record";
    std::size_t per_row = update_columns().size() + 1;
    std::string all;
    for (std::size_t r = 0; r < rows; ++r) {
        all += r == 0 ? "(" : ", (";
        for (std::size_t i = 0; i < per_row; ++i) {
            all += i == 0 ? "" : ", ";
            // PostgreSQL's numbers run on across rows: with 30 columns plus the record, per_row is
            // 31, so the first row uses $1 to $31 and the second begins at 1 * 31 + 0 + 1 = $32.
            all += dialect == Dialect::Postgres ? "$" + std::to_string(r * per_row + i + 1) : "?";
        }
        all += ")";
    }
    // A record sent again, for instance because the process ended after the database's commit but
    // before the spool let go of it, changes nothing and raises no error.
    return "INSERT INTO updates (" + names + ") VALUES " + all + " ON CONFLICT (id) DO NOTHING";
}

std::string newer_schema_message(const std::string& shown, int found) {
    return "the database " + shown + " has schema version " + std::to_string(found) + ", newer than version " +
           std::to_string(latest_schema_version()) + " that this vxt7-flash knows: nothing written there";
}
