#include "cli/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;  // a longer line is handed on in parts

// The line being written, its prefix in front; `pending_priority` is null between lines.
std::string pending;
const char* pending_priority = nullptr;

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;  // a journal that is gone takes nothing more
        }
        done += static_cast<std::size_t>(n);
    }
}

// One write of the stream is one message (the stream is unbuffered): each of its lines gets
// the priority of its first.
ssize_t write_lines(void*, const char* data, std::size_t size) {
    std::string_view chunk(data, size);
    const char* priority = pending_priority ? pending_priority : journal_priority(chunk);
    std::string out;
    while (!chunk.empty()) {
        if (!pending_priority) {
            pending = priority;
            pending_priority = priority;
        }
        std::size_t end = chunk.find('\n');
        std::size_t take = end == std::string_view::npos ? chunk.size() : end + 1;
        pending.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (end != std::string_view::npos) {
            out += pending;
            pending.clear();
            pending_priority = nullptr;
        } else if (pending.size() > kMaxLine) {
            out += pending;
            pending.clear();
        }
    }
    write_all(out);
    return static_cast<ssize_t>(size);
}

void write_pending() {
    write_all(pending);
    pending.clear();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

const char* journal_priority(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (contains(line, "FAILED")) {
        return "<3>";  // a device's closing line
    }
    if ((line.rfind("records: ", 0) == 0 && !contains(line, "works again")) || contains(line, "wait in the spool") ||
        (contains(line, "waiting for ") && contains(line, " to release "))) {
        return line.rfind("vxt7-flash: 0 records ", 0) == 0 ? "<6>" : "<4>";
    }
    if (line.rfind("vxt7-flash: ", 0) == 0 || line.rfind("vxt7-flash ", 0) == 0) {
        return "<3>";  // the program's own errors: they end the run
    }
    return "<6>";
}

void journal_stream_start() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info;
    if (!stream || fstat(STDERR_FILENO, &info) != 0) {
        return;
    }
    std::string ours = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                       std::to_string(static_cast<unsigned long long>(info.st_ino));
    if (ours != stream) {
        return;
    }
    cookie_io_functions_t functions{};
    functions.write = write_lines;
    FILE* prefixed = fopencookie(nullptr, "w", functions);
    if (!prefixed) {
        return;
    }
    setvbuf(prefixed, nullptr, _IONBF, 0);
    stderr = prefixed;
    std::atexit(write_pending);
}
