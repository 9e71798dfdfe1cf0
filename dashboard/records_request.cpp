/*
 * Reads the query of a history or stats request into a RecordsRequest, or refuses it with a
 * one-line reason. Pairs are cut from the front of the query, their values decoded and then
 * checked by name, while rules that involve more than one parameter wait until the loop has ended.
 * The result is built in a local and copied out last, so a refused request leaves the caller's
 * struct as it was.
 */
#include "dashboard/records_request.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Callers test for a negative value, so this also serves as the check for a hex digit.
    return -1;
}

// %XX and '+' as a form sends them; false for a broken escape.
bool url_decode(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // Both digits must be there: for a text of just %4, i + 2 is 2, the size, and the
            // escape is refused.
            if (i + 2 >= text.size()) {
                return false;
            }
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            // %41 is 4 * 16 + 1 = 65, the letter A. Any byte can result, a zero byte too.
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

}  // namespace

bool is_records_api(std::string_view path) {
    return path == "/api/history" || path == "/api/stats";
}

bool parse_records_request(std::string_view path, std::string_view query, RecordsRequest* request,
                           std::string* error) {
    RecordsRequest parsed;
    // Any path but /api/stats is taken as history, so the path should have passed is_records_api.
    parsed.kind = path == "/api/stats" ? RecordsRequest::Kind::Stats : RecordsRequest::Kind::History;
    bool seen_serial = false;
    bool seen_firmware = false;
    bool seen_by = false;
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        // After the last pair the query becomes empty, which ends the loop.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        std::size_t equals = pair.find('=');
        // A pair without an equals sign is all name, with an empty value. The name is not decoded,
        // so an escaped one is refused as unknown.
        std::string_view name = pair.substr(0, equals);
        std::string value;
        if (!url_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), &value)) {
            *error = "a broken %-escape in the query";
            return false;
        }
        // A repeated name fails its seen test here and falls through to the last branch, as does
        // by on a history request.
        if (name == "serial" && !seen_serial) {
            seen_serial = true;
            if (value.size() > kMaxSerial) {
                *error = "serial: at most 256 bytes";
                return false;
            }
            parsed.serial = value;
        } else if (name == "firmware" && !seen_firmware) {
            seen_firmware = true;
            if (value.size() < kMinShaPrefix || value.size() > 64) {
                *error = "firmware: the SHA-256's first 8 to 64 hex digits";
                return false;
            }
            for (char& c : value) {
                int digit = hex_value(c);
                if (digit < 0) {
                    *error = "firmware: the SHA-256's first 8 to 64 hex digits";
                    return false;
                }
                // Rewrites the digit in place in lower case, so AB12CD34 is searched as ab12cd34.
                c = "0123456789abcdef"[digit];
            }
            parsed.firmware_prefix = value;
        } else if (name == "by" && !seen_by && parsed.kind == RecordsRequest::Kind::Stats) {
            seen_by = true;
            if (value != "firmware" && value != "station" && value != "day" && value != "result") {
                *error = "by: firmware, station, day or result";
                return false;
            }
            parsed.by = value;
        } else {
            *error = parsed.kind == RecordsRequest::Kind::Stats
                         ? "unknown or repeated query parameter: use serial=S or firmware=HEX, and by=GROUP"
                         : "unknown or repeated query parameter: use serial=S or firmware=HEX";
            return false;
        }
    }
    if (seen_serial && seen_firmware) {
        *error = "search by serial or by firmware, not both";
        return false;
    }
    // An empty serial in the struct means no search by serial, so letting this pass would silently
    // drop the filter that was asked for.
    if (seen_serial && parsed.serial.empty()) {
        *error = "serial: empty";
        return false;
    }
    *request = parsed;
    return true;
}
