// The table `updates`: one column per key of the JSON record, plus the record itself, and the
// numbered migrations that make it. Both databases share the column list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum class ColumnKind { Text, Integer, Real, Time, Uuid };

struct Column {
    const char* name;
    ColumnKind kind;
    std::vector<const char*> key;  // where the value sits in the record
    bool required;
};

const std::vector<Column>& update_columns();

// One record's values in column order (the last one is the record's own text), as text;
// nullopt for null. False with a message when the record lacks a required key or a value
// has the wrong type, so a damaged spool row never reaches the database.
bool record_row(const std::string& record_text, std::vector<std::optional<std::string>>* values,
                std::string* error);

enum class Dialect { Sqlite, Postgres };

// Migration n (from 1) is the statements that bring a database from version n-1 to n.
const std::vector<std::vector<std::string>>& migrations(Dialect dialect);
int latest_schema_version();

// The INSERT of `rows` rows, idempotent by id.
std::string insert_statement(Dialect dialect, std::size_t rows = 1);

// One line for a database whose schema is newer than this program's.
std::string newer_schema_message(const std::string& shown, int found);
