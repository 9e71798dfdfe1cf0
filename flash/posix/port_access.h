// Why this user may not open a tty, and the command that mends it.
#pragma once

#include <string>

struct PortAccess {
    bool allowed = false;        // readable and writable by this process
    std::string group;           // the owning group's name (or number)
    std::string mode;            // "crw-rw----"
    bool in_group_now = false;   // this process has the group
    bool in_group_file = false;  // the group database lists the user: a new login brings it
};

PortAccess port_access(const std::string& path);

// One line for a person: what is wrong and the exact command that mends it.
std::string permission_advice(const std::string& path, const PortAccess& access);
