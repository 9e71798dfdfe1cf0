// The names of COM ports: COM5, com5 and \\.\COM5 are one port; patterns are matched here,
// as Windows has no glob of device names.
#include "flash/win32/port_name.h"

#include <cctype>
#include <cstddef>

#include "flash/platform.h"

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr std::size_t kDevicePrefixLength = sizeof kDevicePrefix - 1;

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the run of digits that ends `name` starts (name.size() when it ends in none).
std::size_t number_start(const std::string& name) {
    std::size_t at = name.size();
    while (at > 0 && is_digit(name[at - 1])) {
        --at;
    }
    return at;
}

}  // namespace

std::string port_identity(const std::string& path) {
    std::string name = path.compare(0, kDevicePrefixLength, kDevicePrefix) == 0 ? path.substr(kDevicePrefixLength) : path;
    for (char& c : name) {
        c = upper(c);
    }
    return name;
}

std::string device_path_of(const std::string& path) {
    return kDevicePrefix + port_identity(path);
}

bool is_port_pattern(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

bool wildcard_match(const std::string& pattern, const std::string& name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string::npos;  // the last '*' seen, and where its match now ends
    std::size_t star_end = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_end = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;  // let the last '*' take one more character
            n = ++star_end;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool port_name_less(const std::string& a, const std::string& b) {
    std::size_t a_digits = number_start(a);
    std::size_t b_digits = number_start(b);
    if (a_digits == a.size() || b_digits == b.size() || a.compare(0, a_digits, b, 0, b_digits) != 0) {
        return a < b;
    }
    // The same letters: the shorter number is the smaller.
    std::string a_number = a.substr(a_digits);
    std::string b_number = b.substr(b_digits);
    if (a_number.size() != b_number.size()) {
        return a_number.size() < b_number.size();
    }
    return a_number < b_number;
}
