/*
 * Asks the system for its name, with "unknown" as the fallback.
 */
#include "records/host_name.h"

#include <unistd.h>

#include "flash/utf8_text.h"

std::string host_name() {
    char name[256] = {};
    // One byte is held back, so a cut name still ends in zero.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "unknown";
    }
    return valid_utf8(name);
}
