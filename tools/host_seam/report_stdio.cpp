/*
 * Formats log and status texts and sends them to the standard streams, or into the HostReport last
 * given to capture_report, which must stay alive until it is replaced.
 */
#include <cstdarg>
#include <cstdio>

#include "engine/seam.h"
#include "host_report.h"
#include "ui/report.h"

namespace {

HostReport* capture = nullptr;

}  // namespace

void capture_report(HostReport* report) {
    capture = report;
}

void log_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!capture) {
        std::vprintf(format, args);
    } else {
        va_list again;
        // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the
        // second pass.
        va_copy(again, args);
        int length = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (length > 0) {
            std::string text(static_cast<std::size_t>(length) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, args);
            // vsnprintf needed room for its terminator, which must not end up in the log.
            text.pop_back();
            capture->log += text;
        }
    }
    va_end(args);
}

void flush_log() {
    if (capture) {
        ++capture->flushes;
    } else {
        std::fflush(stdout);
    }
}

void set_status(const char* format, ...) {
    char text[kStatusBufferSize];
    va_list args;
    va_start(args, format);
    // A longer text is cut to kStatusBufferSize - 1 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (capture) {
        capture->statuses.push_back(text);
    } else {
        std::fprintf(stderr, "status: %s\n", text);
    }
}
