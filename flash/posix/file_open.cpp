/*
 * Opens files through the C library and reports a path's size and whether it is a directory,
 * following symbolic links.
 */
#include "flash/file_open.h"

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool file_status(const std::string& path, FileStatus* status) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    status->directory = S_ISDIR(info.st_mode);
    status->size = static_cast<std::uint64_t>(info.st_size);
    return true;
}
