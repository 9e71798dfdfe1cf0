// The detailed log (--log): the engine's lines, as the window tool writes them to its
// standard output. With several devices each line starts with the device's name, and
// only whole lines are written, so no two devices share a line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

struct DetailLog {
    std::FILE* file = nullptr;
    bool several = false;
    std::mutex lock;
};

// False with a message naming the file when it cannot be opened for appending.
bool detail_log_open(DetailLog* log, const std::string& path, bool several, std::string* error);
// Writes one line (given without its line break) and flushes it.
void detail_log_line(DetailLog* log, const std::string& device, const std::string& line);
void detail_log_close(DetailLog* log);
