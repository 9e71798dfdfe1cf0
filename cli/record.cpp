/*
 * Appends JSON records, one a line, to a file or to standard output, which it leaves open; a sink
 * without a file drops its records silently.
 */
#include "cli/record.h"

#include <cerrno>
#include <cstring>

#include "flash/file_open.h"

bool record_open(RecordSink* sink, const std::string& path, std::string* error) {
    if (path == "-") {
        sink->file = stdout;
        return true;
    }
    sink->file = open_file(path, "a");
    if (!sink->file) {
        *error = "cannot write the records to " + path + ": " + std::strerror(errno);
        return false;
    }
    sink->owned = true;
    return true;
}

void record_close(RecordSink* sink) {
    if (sink->owned && sink->file) {
        std::fclose(sink->file);
    }
    sink->file = nullptr;
}

void record_write(RecordSink* sink, const nlohmann::json& record) {
    if (!sink->file) {
        return;
    }
    std::string line = json_line(record) + "\n";
    // The line, newline included, is built before the lock is taken, so threads wait for each
    // other only during the write and their lines do not mix.
    std::lock_guard<std::mutex> hold(sink->lock);
    std::fwrite(line.data(), 1, line.size(), sink->file);
    std::fflush(sink->file);
}
