// A raw pty pair whose slave end is published as a symlink (for Wine, the
// symlink is $WINEPREFIX/dosdevices/comN). The program that plays the device
// reads and writes master_fd.
#pragma once

#include <string>

struct PtyLink {
    int master_fd = -1;
    int slave_fd = -1;          // held open so the line survives the other side's close
    std::string slave_path;     // /dev/pts/N
    std::string link_path;      // the symlink, removed again by pty_link_close
};

// Opens the pair in raw mode and creates link_path -> slave. An existing symlink at
// link_path is replaced; any other file there is an error. False with errno set on failure.
bool pty_link_open(PtyLink* link, const std::string& link_path);

// Closes both ends and removes the symlink (only if it still points at our slave).
void pty_link_close(PtyLink* link);
