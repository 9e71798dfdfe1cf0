/*
 * Appends lines to a log file shared by several device threads; open it before writing, since a
 * line uses the file without checking it.
 */
#include "cli/detail_log.h"

#include <cerrno>
#include <cstring>

#include "flash/file_open.h"

bool detail_log_open(DetailLog* log, const std::string& path, bool several, std::string* error) {
    log->file = open_file(path, "a");
    if (!log->file) {
        *error = "cannot write the log " + path + ": " + std::strerror(errno);
        return false;
    }
    log->several = several;
    return true;
}

void detail_log_line(DetailLog* log, const std::string& device, const std::string& line) {
    // Held across the prefix, the text and the line break, which are separate writes, so that
    // lines cannot mix.
    std::lock_guard<std::mutex> hold(log->lock);
    if (log->several) {
        std::fputs(device.c_str(), log->file);
        std::fputs(": ", log->file);
    }
    std::fwrite(line.data(), 1, line.size(), log->file);
    std::fputc('\n', log->file);
    std::fflush(log->file);
}

void detail_log_close(DetailLog* log) {
    if (log->file) {
        std::fclose(log->file);
        log->file = nullptr;
    }
}
