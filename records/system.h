// What the records need from the system, behind one header; records/posix/ and
// records/win32/ each have their side. (The random bytes are in records/uuid_v7.h, the
// spool's place in records/spool.h.)
#pragma once

#include <cstdint>
#include <string>

// Creates the spool's folder and file when missing and makes both this user's alone (on Linux
// 0700 and 0600; on Windows a protected DACL of the user and SYSTEM). The file is made whole
// before SQLite opens it, and nothing of ours stays open on it: on Linux closing any descriptor
// of a file drops every lock this process holds on it, its SQLite connections' included.
bool make_private_spool(const std::string& path, std::string* error);

// Which file a path names now (device and inode on Linux, volume and file index on Windows):
// a spool removed or replaced while a connection has it open is another file.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
};
// False with the cause when no file is there.
bool file_identity(const std::string& path, FileIdentity* identity, std::string* cause);

// An SQLite target named `text`: its absolute path (`full`, UTF-8) and the key its records have
// in the spool (the same file gives the same key however it is written). False with a message.
bool sqlite_target_path(const std::string& text, std::string* full, std::string* spool_key, std::string* error);

// Why the file at `path` cannot hold SQLite's log: the kind of network storage it is on, or
// empty when it is on a local disk.
std::string network_storage(const std::string& path);

// A PostgreSQL option this system's libpq cannot honour: the message that refuses the target,
// or empty.
std::string refused_postgres_option(const std::string& keyword, const std::string& value);

// The shared library `file` (see kPqLibraryName) and its symbols. Null with a message that says
// what to install when it is missing. Once loaded it stays loaded (see records/pq_library.h).
void* open_pq_library(const char* file, std::string* error);
void* pq_library_symbol(void* library, const char* name);
void close_pq_library(void* library);
std::string pq_library_missing(const char* function);

// Waits for the socket until it can be read (and written, with `write`), at most `ms`.
// 1 ready, 0 time out, -1 an error.
int wait_socket_ready(int socket, bool write, int ms);
