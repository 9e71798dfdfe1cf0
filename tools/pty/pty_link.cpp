/*
 * Opens a raw pty pair, publishes its slave end under a symlink and later takes both down again.
 * The PtyLink carries descriptors and paths from open to close. An empty link_path means there is
 * no symlink to remove and -1 means there is no descriptor to close, so closing twice does
 * nothing.
 */
#include "pty_link.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

namespace {

bool is_symlink(const std::string& path) {
    // lstat looks at the link itself, so one whose target is gone counts too.
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

bool pty_link_open(PtyLink* link, const std::string& link_path) {
    char name[PATH_MAX];
    struct termios raw = {};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    if (openpty(&link->master_fd, &link->slave_fd, name, &raw, nullptr) != 0) {
        return false;
    }
    link->slave_path = name;
    if (is_symlink(link_path)) {
        unlink(link_path.c_str());
    }
    if (symlink(name, link_path.c_str()) != 0) {
        // close may overwrite errno, and the caller is to see why symlink failed.
        int saved = errno;
        close(link->master_fd);
        close(link->slave_fd);
        link->master_fd = link->slave_fd = -1;
        errno = saved;
        return false;
    }
    link->link_path = link_path;
    return true;
}

void pty_link_close(PtyLink* link) {
    if (!link->link_path.empty()) {
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte is kept free for it.
        ssize_t n = readlink(link->link_path.c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (link->slave_path == target) {
                unlink(link->link_path.c_str());
            }
        }
        link->link_path.clear();
    }
    if (link->master_fd >= 0) {
        close(link->master_fd);
    }
    if (link->slave_fd >= 0) {
        close(link->slave_fd);
    }
    link->master_fd = link->slave_fd = -1;
}
