// Who holds an SQLite database's write lock, as the kernel's lock table tells it: for the
// line that says a wait is long. On Linux from /proc/locks, read without opening the database's
// files, since closing any descriptor of them would drop this process's own locks.
#pragma once

#include <string>

// "process 1234 (vxt7-flash)", "this process", or "" when no holder can be named.
std::string sqlite_write_lock_holder(const std::string& path);
