/*
 * Finds out why a tty cannot be opened and words the remedy. port_access collects the facts: the
 * node's mode and group, whether this process has that group, and whether the group database gives
 * it to the user. permission_advice turns them into one line, and the difference between the last
 * two facts tells a stale login from a missing membership.
 */
#include "flash/posix/port_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// getgrgid_r and getpwuid_r need a buffer; entries with thousands of members need more.
constexpr std::size_t kEntryBuffer = 1 << 16;

// The mask 0400 moves right through the nine permission bits, so a character device with mode 0660
// gives "crw-rw----".
std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    }
    return text;
}

bool process_has_group(gid_t group) {
    // Asked separately because getgroups need not include the effective group.
    if (getegid() == group) {
        return true;
    }
    int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) {
            return true;
        }
    }
    return false;
}

}  // namespace

PortAccess port_access(const std::string& path) {
    PortAccess result;
    result.allowed = access(path.c_str(), R_OK | W_OK) == 0;
    struct stat info;
    // On failure mode and group stay empty, and permission_advice then leaves out the group
    // details and falls back to dialout.
    if (stat(path.c_str(), &info) != 0) {
        return result;
    }
    result.mode = mode_text(info.st_mode);
    result.group = std::to_string(info.st_gid);
    std::vector<char> buffer(kEntryBuffer);
    struct group entry;
    struct group* found = nullptr;
    if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        result.group = found->gr_name;
        // A second buffer is needed because the entry behind found still points into the first,
        // and its member list is read below.
        std::vector<char> user_buffer(kEntryBuffer);
        struct passwd user;
        struct passwd* me = nullptr;
        if (getpwuid_r(getuid(), &user, user_buffer.data(), user_buffer.size(), &me) == 0 && me) {
            // The user's primary group comes from the password entry, as the group's member list
            // commonly omits it.
            result.in_group_file = me->pw_gid == info.st_gid;
            for (char** member = found->gr_mem; member && *member && !result.in_group_file; ++member) {
                result.in_group_file = std::string(*member) == me->pw_name;
            }
        }
    }
    result.in_group_now = process_has_group(info.st_gid);
    return result;
}

std::string permission_advice(const std::string& path, const PortAccess& access) {
    std::string group = access.group.empty() ? "dialout" : access.group;
    std::string text = "no permission to open " + path;
    if (!access.mode.empty()) {
        text += " (group " + group + ", " + access.mode + ")";
    }
    // Index 0 is the file type and 1 to 3 the owner, so 4 and 5 are the group's read and write.
    // Without both, joining the group would not help.
    if (!access.mode.empty() && (access.mode[4] != 'r' || access.mode[5] != 'w')) {
        return text + ": its group may not use it either: give it to dialout with a udev rule "
                      "(GROUP=\"dialout\", MODE=\"0660\"), or run as root";
    }
    if (access.in_group_file && !access.in_group_now) {
        return text + ": you were added to " + group + " after this login: log in again";
    }
    return text + ": sudo usermod -aG " + group + " $USER, then log in again";
}
