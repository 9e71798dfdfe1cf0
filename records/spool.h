// The local spool: every record is committed here first, in an SQLite file of this user's
// (shared by all their vxt7-flash processes), and leaves it only after its database has
// committed it. Each spooled record keeps the target it is for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/sqlite_db.h"

// Called at the named points of a record's way, so tests can stop the process there.
using TestPoint = std::function<void(const char* point)>;

struct SpooledRecord {
    std::string id;
    std::string record;
};

// $XDG_STATE_HOME/vxt7-flash/spool.sqlite, else $HOME/.local/state/vxt7-flash/..., else the
// passwd home directory's. False when there is no home at all.
bool default_spool_path(std::string* path, std::string* error);

class Spool {
public:
    // Creates the folders (0700) and the file (0600) when missing.
    bool open(const std::string& path, std::string* error);
    const std::string& path() const { return path_; }

    // Committed (synchronous=FULL) when this returns true.
    bool add(const std::string& id, const std::string& target, const std::string& record, const TestPoint& test_point,
             std::string* error);
    // The oldest `limit` records for `target`.
    bool oldest(const std::string& target, std::size_t limit, std::vector<SpooledRecord>* records, std::string* error);
    bool remove(const std::vector<std::string>& ids, const TestPoint& test_point, std::string* error);
    bool count(const std::string& target, std::uint64_t* for_target, std::uint64_t* for_others, std::string* error);

private:
    std::string path_;
    SqliteDb db_;
};
