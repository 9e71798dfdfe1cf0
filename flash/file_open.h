// Files named by UTF-8 paths: on Windows the command line and the environment are read as
// UTF-16 and handed on as UTF-8, so each open turns the name back into the system's own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

std::FILE* open_file(const std::string& path, const char* mode);

struct FileStatus {
    bool directory = false;
    std::uint64_t size = 0;
};
// False with errno set, as stat.
bool file_status(const std::string& path, FileStatus* status);
