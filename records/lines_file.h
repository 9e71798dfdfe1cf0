// The spool's JSON Lines file (records/spool_lines.h) as the system keeps it: open and locked
// against the other runs for as long as a LinesFile is open (flock on Linux, LockFileEx on
// Windows). records/posix/ and records/win32/ each have their side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LinesFile {
public:
    enum class Opened {
        Yes,
        Missing,  // no file (only without `create`)
        Gone,     // its lines were moved into the spool while we waited for its lock
    };

    LinesFile() = default;
    LinesFile(const LinesFile&) = delete;
    LinesFile& operator=(const LinesFile&) = delete;
    ~LinesFile();

    // Opens `path` (made this user's alone when `create` and missing) and waits for its lock.
    // False with "cannot open|lock PATH: cause".
    bool open(const std::string& path, bool create, Opened* opened, std::string* error);
    std::uint64_t size() const { return size_; }
    // The byte at `offset`; false when it cannot be read.
    bool byte_at(std::uint64_t offset, char* byte);
    // From the current place on: bytes read, 0 at the end, -1 with `error` set.
    long read(char* buffer, std::size_t size, std::string* error);
    // Appends `text` and syncs it (and the folder's entry when the file was new).
    bool append_synced(const std::string& text, std::string* error);
    // Its lines are all in the spool: the file goes (on Windows it is emptied first, so that a
    // run that opened it meanwhile appends to an empty file, not a removed one).
    bool remove(std::string* error);

private:
    void close();

    std::string path_;
    std::uintptr_t handle_ = 0;  // a descriptor on Linux, a HANDLE on Windows
    bool open_ = false;
    std::uint64_t size_ = 0;
};
