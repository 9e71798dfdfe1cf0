// The spool's fallback: when the spool cannot take a record (damaged, a full disk, the file
// removed meanwhile), the record is appended and synced to a plain JSON Lines file beside it,
// one line a record, and the next run that can open the spool moves the lines into it. The file
// is only ever appended to, under a lock of the whole file (records/lines_file.h), and removed
// once its lines are all in the spool.
#pragma once

#include <cstddef>
#include <string>

class Spool;

// spool.jsonl beside the spool; lines that are not a record are moved to spool-unreadable.jsonl.
std::string spool_lines_path(const std::string& spool_path);
std::string spool_unreadable_lines_path(const std::string& spool_path);

// One line: {"target":TARGET,"record":RECORD} with RECORD as the record's own JSON text.
// True once the line is on the disk.
bool spool_lines_append(const std::string& path, const std::string& target, const std::string& record,
                        std::string* error);

struct LinesMoved {
    std::size_t records = 0;     // now in the spool
    std::size_t unreadable = 0;  // moved to the unreadable file
};

// Moves every line of `path` into the spool in one transaction, then removes the file; lines
// that are not a record go to `unreadable_path`. Nothing to do when there is no file. On failure
// the file stays as it was.
bool spool_lines_move(const std::string& path, const std::string& unreadable_path, Spool* spool, LinesMoved* moved,
                      std::string* error);
