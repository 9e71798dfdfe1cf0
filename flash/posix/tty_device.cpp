// Whether a character device is a tty, told from its device number against the tty drivers
// the kernel lists, so that /dev/null is refused at once: opening it would succeed, and every
// process that has it open would look like the port's holder.
#include "flash/platform.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace {

constexpr char kTtyDrivers[] = "/proc/tty/drivers";
// Unix98 pty slaves: a pty counts as a tty even where the list is not readable.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// The list is a few dozen lines; more than this is not the list.
constexpr int kMaxDrivers = 4096;

enum class Listed { Yes, No, Unknown };

// "name  /dev/node  major  minor[-last]  type" a line.
Listed listed_as_tty(unsigned device_major, unsigned device_minor) {
    std::ifstream in(kTtyDrivers);
    if (!in) {
        return Listed::Unknown;
    }
    std::string line;
    int lines = 0;
    for (; lines < kMaxDrivers && std::getline(in, line); ++lines) {
        std::istringstream fields(line);
        std::string name, node, minors;
        unsigned major_number = 0;
        if (!(fields >> name >> node >> major_number >> minors) || major_number != device_major) {
            continue;
        }
        unsigned first = 0, last = 0;
        char dash = 0;
        std::istringstream range(minors);
        if (!(range >> first)) {
            continue;
        }
        last = (range >> dash >> last && dash == '-') ? last : first;
        if (device_minor >= first && device_minor <= last) {
            return Listed::Yes;
        }
    }
    return lines == 0 ? Listed::Unknown : Listed::No;
}

}  // namespace

bool is_non_tty_device(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    unsigned device_major = major(info.st_rdev);
    if (device_major >= kPtySlaveMajorFirst && device_major <= kPtySlaveMajorLast) {
        return false;
    }
    return listed_as_tty(device_major, minor(info.st_rdev)) == Listed::No;
}
