#include "cli/detail_log.h"

#include <cerrno>
#include <cstring>

bool detail_log_open(DetailLog* log, const std::string& path, bool several, std::string* error) {
    log->file = std::fopen(path.c_str(), "a");
    if (!log->file) {
        *error = "cannot write the log " + path + ": " + std::strerror(errno);
        return false;
    }
    log->several = several;
    return true;
}

void detail_log_lines(DetailLog* log, const std::string& device, std::string* text) {
    std::size_t end = text->rfind('\n');
    if (end == std::string::npos) {
        return;
    }
    std::lock_guard<std::mutex> hold(log->lock);
    std::size_t start = 0;
    while (start <= end) {
        std::size_t stop = text->find('\n', start);
        if (log->several) {
            std::fputs(device.c_str(), log->file);
            std::fputs(": ", log->file);
        }
        std::fwrite(text->data() + start, 1, stop + 1 - start, log->file);
        start = stop + 1;
    }
    text->erase(0, end + 1);
}

void detail_log_flush(DetailLog* log) {
    std::lock_guard<std::mutex> hold(log->lock);
    std::fflush(log->file);
}

void detail_log_close(DetailLog* log) {
    if (log->file) {
        std::fclose(log->file);
        log->file = nullptr;
    }
}
