#include "cli/whole_number.h"

#include <string>

namespace {

// The value as given, fit for a message: at most 40 bytes, control and other bytes outside
// printable ASCII as '?'.
std::string shown(const std::string& text) {
    constexpr std::size_t kMaxShown = 40;
    std::string out;
    for (char c : text.substr(0, kMaxShown)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text.size() > kMaxShown ? out + "..." : out;
}

}  // namespace

CLI::Validator whole_number(std::uint64_t low, std::uint64_t high, const char* unit) {
    std::string range = std::to_string(low) + " to " + std::to_string(high) + " " + unit;
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            bool negative = !text.empty() && text[0] == '-';
            std::string digits = negative ? text.substr(1) : text;
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
                return "'" + shown(text) + "' is not a whole number: give " + range;
            }
            std::size_t first = digits.find_first_not_of('0');
            std::string significant = first == std::string::npos ? "0" : digits.substr(first);
            // Beyond 19 digits is beyond any range here, and beyond what stoull takes.
            if (negative || significant.size() > 19 || std::stoull(significant) < low ||
                std::stoull(significant) > high) {
                return shown(text) + " is out of range: give " + range;
            }
            return {};
        },
        "", "");
}
