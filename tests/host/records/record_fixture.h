// Records as vxt7-flash writes them, for the tests of the records library and the queries.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace records_test {

struct KnownRecord {
    std::string id;
    std::string started;  // YYYY-MM-DDTHH:MM:SS.mmmZ
    std::string result;
    std::string serial;   // empty: a port without a USB identity
    std::string station;
    std::string sha256;
    double seconds = 10.0;
    std::string port = "/dev/ttyACM0";
};

// A well-formed id whose last digits are `n`, ordered as `n` is.
inline std::string test_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "01900000-0000-7000-8000-%012d", n);
    return text;
}

inline nlohmann::json make_record(const KnownRecord& known) {
    nlohmann::json usb = nullptr;
    if (!known.serial.empty()) {
        usb = {{"vid", "1209"}, {"pid", "7a01"}, {"serial", known.serial}, {"product", "VXT7 Boot"}};
    }
    return {{"id", known.id},
            {"station", known.station},
            {"host", "host-" + known.station},
            {"port", known.port},
            {"usb", usb},
            {"firmware",
             {{"path", "fw.bin"}, {"format", "bin"}, {"size", 40000}, {"extended_size", 49152},
              {"sha256", known.sha256}, {"image_sha256", std::string(64, 'e')}}},
            {"local_crc", 4660},
            {"remote_crc", known.result == "no_device" ? nlohmann::json(nullptr) : nlohmann::json(4660)},
            {"before_crc", nullptr},
            {"result", known.result},
            {"exit_code", known.result == "done" ? 0 : 6},
            {"blocks", 3},
            {"skipped", 0},
            {"resends", 0},
            {"seconds",
             {{"link", 1.0}, {"compare", 0.0}, {"program", 8.0}, {"verify", 0.5}, {"reset", 0.1},
              {"total", known.seconds}}},
            {"started", known.started},
            {"version", "1.0.0"}};
}

}  // namespace records_test
