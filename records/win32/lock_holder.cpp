// Windows has no table of who holds a file's locks that a user process may read: the line that
// says a wait is long names no holder there.
#include "records/lock_holder.h"

std::string sqlite_write_lock_holder(const std::string&) {
    return "";
}
