// UUCP lock files (/var/lock/LCK..ttyACM0 holding the owner's pid as "%10d\n"), the convention
// terminal programs on Linux share to keep off a port another one uses.
#pragma once

#include <string>

constexpr char kLockDirectory[] = "/var/lock";

// The lock file for the tty `path` names (symlinks resolved; the part below /dev with '/' as
// '_'); empty for a path that is not below /dev.
std::string uucp_lock_file(const std::string& lock_dir, const std::string& path);

struct LockFileState {
    bool present = false;
    bool readable = false;  // holds a pid in either of the usual forms
    long pid = 0;
    bool alive = false;
};

LockFileState read_uucp_lock(const std::string& lock_file);

enum class LockResult {
    Taken,     // *taken names the file, to be given back with release_uucp_lock
    HeldBy,    // a live process holds it: *holder_pid
    NoLock,    // the lock directory cannot be written, or the file is not ours to judge: go on without
};

// Takes the lock for `path`; a stale lock (its process gone) is removed first when we may.
LockResult take_uucp_lock(const std::string& lock_dir, const std::string& path, std::string* taken, long* holder_pid);

// Removes a lock this process took; safe on an empty name.
void release_uucp_lock(std::string* taken);

// Whether this user may create a lock in `lock_dir`.
bool lock_dir_writable(const std::string& lock_dir);
