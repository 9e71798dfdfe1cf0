#include "cli/firmware_digest.h"

// Interim: the firmware library gives the digests once it lands on main.
bool firmware_file_sha256(const std::string& path, std::string*, std::string* error) {
    *error = "cannot hash " + path + " yet";
    return false;
}
