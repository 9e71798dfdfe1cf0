// The environment, the spool's place in --help and the test points' end, on Linux.
#include <signal.h>

#include <cstdlib>

#include "cli/system.h"

const char* const kSpoolPlace = "$XDG_STATE_HOME/vxt7-flash/";
const char* const kRecordsNote = "";

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void end_process_now() {
    raise(SIGKILL);
    std::abort();
}
