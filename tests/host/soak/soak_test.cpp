// The soak's checker catches the faults it is there for, and the seeds of runs that once
// broke a rule are run again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "soak_mix.h"
#include "soak_run.h"

namespace soak {
namespace {

constexpr std::uint16_t kImageCrc = 0x5AC3;
constexpr std::uint32_t kImageLength = 0x8000;

Bytes with_trailer(Bytes bytes) {
    std::uint16_t crc = crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

Bytes checksum_answer(std::uint32_t length, std::uint16_t crc) {
    Bytes answer = {0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00};
    for (int shift = 24; shift >= 0; shift -= 8) {
        answer.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    answer.push_back(static_cast<std::uint8_t>(crc >> 8));
    answer.push_back(static_cast<std::uint8_t>(crc));
    return with_trailer(answer);
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char one[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(one, sizeof one, " %02x", byte);
        text += one;
    }
    return text;
}

// Log lines as the simulated device writes them.
std::string checksum(int n, std::uint32_t length) {
    char text[96];
    std::snprintf(text, sizeof text, "  0.001000 request %d: region checksum 0x8008000 length %#x: 04 f3 02\n", n,
                  length);
    return text;
}
std::string write_block(int n) {
    return "  0.002000 request " + std::to_string(n) + ": write block 0x8008000 length 0x4000 (16395 bytes): 04 f3 01\n";
}
std::string reset(int n) {
    return "  0.003000 request " + std::to_string(n) + ": reset: 04 f3 03 00 00\n";
}
std::string answer(int n, const Bytes& bytes, const std::string& label = "") {
    return "  0.004000 answer " + std::to_string(n) + label + ": " + std::to_string(bytes.size()) + " bytes:" +
           hex(bytes) + "\n";
}

TEST(SoakDeviceLog, AResetCountsAsVerifiedOnlyAfterAWholeAnswerCarryingTheImagesCrc) {
    Bytes good = checksum_answer(kImageLength, kImageCrc);
    Bytes damaged = good;
    damaged.back() ^= 0xFF;
    Bytes first(good.begin(), good.begin() + 7), second(good.begin() + 7, good.end());
    Bytes short_answer = with_trailer(Bytes(good.begin(), good.begin() + 11));
    struct Case {
        const char* what;
        std::string log;
        bool verified;
    } cases[] = {
        {"a matching verify", write_block(1) + checksum(2, kImageLength) + answer(2, good) + reset(3), true},
        {"a split matching verify", write_block(1) + checksum(2, kImageLength) + answer(2, first, " first part") +
                                        answer(2, second, " second part") + reset(3),
         true},
        {"no verify", write_block(1) + reset(2), false},
        {"a block written after the verify", checksum(1, kImageLength) + answer(1, good) + write_block(2) + reset(3),
         false},
        {"another CRC", write_block(1) + checksum(2, kImageLength) +
                            answer(2, checksum_answer(kImageLength, kImageCrc ^ 1)) + reset(3),
         false},
        {"a damaged trailer", write_block(1) + checksum(2, kImageLength) +
                                  answer(2, damaged, " (trailer damaged)") + reset(3),
         false},
        {"a short answer", write_block(1) + checksum(2, kImageLength) + answer(2, short_answer, " (short)") + reset(3),
         false},
        {"the image's CRC over another length",
         write_block(1) + checksum(2, 0x4000) + answer(2, checksum_answer(0x4000, kImageCrc)) + reset(3), false},
    };
    for (const Case& c : cases) {
        LogFacts facts = read_device_log(c.log + "summary: requests 3, garbage bytes 7, power-ons 1\n", kImageCrc,
                                         kImageLength);
        EXPECT_EQ(facts.resets, 1) << c.what;
        EXPECT_EQ(facts.verified, c.verified) << c.what;
        std::uint32_t reset_number = c.log.find("request 2: reset") != std::string::npos ? 2 : 3;
        EXPECT_EQ(facts.unverified_resets,
                  c.verified ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{reset_number})
            << c.what;
        EXPECT_EQ(facts.garbage_bytes, 7) << c.what;
    }
}

}  // namespace
}  // namespace soak
