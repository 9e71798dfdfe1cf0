// The spool's place on Linux: the XDG state folder of this user.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "records/spool.h"

namespace {

constexpr const char* kFolder = "vxt7-flash";
constexpr const char* kFile = "spool.sqlite";

}  // namespace

bool default_spool_path(std::string* path, std::string* error) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative or empty value is ignored, and the choice falls through to the home folder.
    if (state && state[0] == '/') {
        *path = (std::filesystem::path(state) / kFolder / kFile).string();
        return true;
    }
    std::string home;
    const char* env_home = std::getenv("HOME");
    if (env_home && env_home[0] == '/') {
        home = env_home;
    } else {
        // Without an absolute HOME, the password database is asked for this user's folder.
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        // A lookup that succeeds with no entry leaves found null, so both are tested.
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/') {
            // Copied because pw_dir points into buffer, which ends with this block.
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        *error = "no place for the record spool: set XDG_STATE_HOME or HOME";
        return false;
    }
    *path = (std::filesystem::path(home) / ".local" / "state" / kFolder / kFile).string();
    return true;
}

