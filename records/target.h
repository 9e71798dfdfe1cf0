// Where the records go: an SQLite file, or a PostgreSQL database named by a libpq URL.
#pragma once

#include <string>

enum class TargetKind { Sqlite, Postgres };

struct Target {
    TargetKind kind = TargetKind::Sqlite;
    std::string connect;   // the URL as given (password included) or the file's absolute path
    // For messages, the dashboard and the spool's key: the path, or for PostgreSQL a URL made
    // from what libpq read (user, hosts and ports, dbname, service), never a password.
    std::string shown;
    // The URL again with every value libpq read but the password (a file's db, read back).
    std::string without_password;
    std::string password;  // kept only to scrub it from the database's own messages
    std::string spool_key;  // its records' target in the spool: one key per database, however written
};

#ifdef _WIN32
// libpq.dll beside vxt7-flash.exe (a name without a folder is looked for there alone).
inline constexpr const char* kPqLibraryName = "libpq.dll";
#else
// The libpq that PostgreSQL targets open when they need it (Debian's libpq5).
inline constexpr const char* kPqLibraryName = "libpq.so.5";
#endif

// `postgresql://` and `postgres://` are PostgreSQL (every form libpq takes), anything else
// a file path. False with one line for an empty text, a URL libpq cannot parse, one it parses
// but could never connect with (a port outside 1-65535, an unknown sslmode, ...), or a
// PostgreSQL URL where `pq_library` cannot be loaded. No message holds the password.
bool parse_target(const std::string& text, Target* target, std::string* error,
                  const char* pq_library = kPqLibraryName);

// The PostgreSQL half of parse_target, for any text libpq's PQconninfoParse takes (a URL or
// key=value pairs).
bool postgres_target(const std::string& text, Target* target, std::string* error,
                     const char* pq_library = kPqLibraryName);

// `text` with every copy of the target's password replaced, and on one line.
std::string scrub_message(const Target& target, std::string text);
