// A real database for a test: an SQLite file in a temporary folder, or the test's own
// PostgreSQL server; raw SQL on it through the database's own client, to check what the
// records library wrote without going through it.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "pg_server.h"

namespace records_test {

enum class DbKind { Sqlite, Postgres };

inline const char* kind_name(DbKind kind) {
    return kind == DbKind::Sqlite ? "Sqlite" : "Postgres";
}

// Rows of an SQLite file as lines of '|'-separated values (NULL as empty).
inline std::string sqlite_file_sql(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    auto row = [](void* text, int count, char** values, char**) {
        std::string* lines = static_cast<std::string*>(text);
        for (int i = 0; i < count; ++i) {
            *lines += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
        }
        *lines += "\n";
        return 0;
    };
    if (sqlite3_exec(db, statement.c_str(), row, &out, &message) != SQLITE_OK) {
        out += std::string("ERROR: ") + (message ? message : "?");
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return out;
}

struct TestDatabase {
    DbKind kind;
    std::string dir;
    std::unique_ptr<PgServer> server;

    explicit TestDatabase(DbKind k) : kind(k) {}
    bool start() {
        char name[] = "/tmp/vxdbXXXXXX";
        if (!mkdtemp(name)) {
            return false;
        }
        dir = name;
        if (kind == DbKind::Postgres) {
            server = std::make_unique<PgServer>();
            return server->start();
        }
        return true;
    }
    // What --db takes.
    std::string target() const { return kind == DbKind::Sqlite ? dir + "/records.sqlite" : server->url(); }

    // Rows as lines of '|'-separated values (NULL as empty), as psql -At prints them.
    std::string sql(const std::string& statement) const {
        if (kind == DbKind::Postgres) {
            return server->psql(statement);
        }
        return sqlite_file_sql(target(), statement);
    }
    ~TestDatabase() {
        server.reset();
        if (!dir.empty()) {
            std::system(("rm -rf " + dir).c_str());
        }
    }
};

}  // namespace records_test
