// The local spool: every record is committed here first, in an SQLite file of this user's
// (shared by all their vxt7-flash processes), and leaves it only after its database has
// committed it. Each spooled record keeps the target it is for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/sqlite_db.h"
#include "records/system.h"

// Called at the named points of a record's way, so tests can stop the process there.
using TestPoint = std::function<void(const char* point)>;

struct SpooledRecord {
    std::string id;
    std::string record;
};

struct SpoolEntry {
    std::string id;
    std::string target;
    std::string record;
};

// On Linux $XDG_STATE_HOME/vxt7-flash/spool.sqlite, else $HOME/.local/state/vxt7-flash/..., else
// the passwd home directory's; on Windows %LOCALAPPDATA%\vxt7-flash\spool.sqlite. False when
// there is no such place.
bool default_spool_path(std::string* path, std::string* error);

// How a connection waits while another holds the spool's lock: for as long as it takes (a
// record is never given up because the spool is busy), in short even steps.
struct SpoolWaits {
    // Once a wait passes 5 s: one line for a person (may be empty).
    std::function<void(const std::string& line)> say;
    // Asked during a wait in open(); true ends it (adding a record is never given up).
    std::function<bool()> give_up_opening;
    // Asked during every wait; true ends it. Only for a connection whose work can be left for
    // a later run: the delivery's own.
    std::function<bool()> give_up;
};

struct SpoolBusy {
    std::string path;
    SpoolWaits waits;
    const char* doing = "";  // what waits, for the line
    bool opening = false;
    bool waiting = false;
    bool said = false;
    std::chrono::steady_clock::time_point since;
};

class Spool {
public:
    // Creates the folders and the file when missing, this user's alone (records/system.h).
    bool open(const std::string& path, std::string* error, SpoolWaits waits = {});
    const std::string& path() const { return path_; }
    // SQLite's quick integrity check. False with a message that names the file and what to do.
    bool check(std::string* error);

    // Committed (synchronous=FULL) when this returns true. False when the spool cannot take it
    // (damaged, full disk, the file removed meanwhile); never because it is busy.
    bool add(const std::string& id, const std::string& target, const std::string& record, const TestPoint& test_point,
             std::string* error);
    // All in one transaction (one sync); records already there (by id) are left as they are.
    // `cause` is SQLite's or the file's, without the spool's name.
    bool add_all(const std::vector<SpoolEntry>& entries, const TestPoint& test_point, std::string* cause);
    // The oldest `limit` records for `target`.
    bool oldest(const std::string& target, std::size_t limit, std::vector<SpooledRecord>* records, std::string* error);
    bool remove(const std::vector<std::string>& ids, const TestPoint& test_point, std::string* error);
    bool count(const std::string& target, std::uint64_t* for_target, std::uint64_t* for_others, std::string* error);

private:
    bool read(const std::function<bool(std::string* cause)>& work, std::string* cause);
    bool write(const char* doing, const std::function<bool(std::string* cause)>& work, const TestPoint& test_point,
               const char* point, std::string* cause);
    bool still_the_file(std::string* cause) const;

    std::string path_;
    SpoolBusy busy_;
    FileIdentity identity_;
    SqliteDb db_;
};
