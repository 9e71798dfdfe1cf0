// The soak's checker catches the faults it is there for, and the seeds of runs that once
// broke a rule are run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "soak_mix.h"
#include "soak_run.h"

namespace soak {
namespace {

// The two bytes differ, so a reader that swapped them would fail the tests.
constexpr std::uint16_t kImageCrc = 0x5AC3;
// Two blocks of 0x4000, which lets a case ask for a checksum over only part of the image.
constexpr std::uint32_t kImageLength = 0x8000;

// Appends the CRC low byte first, the order in which read_device_log reads the trailer.
Bytes with_trailer(Bytes bytes) {
    std::uint16_t crc = crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// Builds the 15-byte answer for address 0x08008000. The length and the CRC go high byte first, so
// 0x8000 becomes 00 00 80 00; only the trailer is the other way round.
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
    // A space, two digits and the closing null fill the four characters exactly.
    char one[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(one, sizeof one, " %02x", byte);
        text += one;
    }
    return text;
}

// Log lines as the simulated device writes them.
std::string checksum(int n, std::uint32_t length) {
    // The address and length carry a 0x prefix, which the reader's %x accepts. The times in these
    // helpers are fixed, as the reader needs a time on the line but goes by the order of lines.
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
// The label stands before the colon, where the reader looks for " first part" and " second part".
// Other labels, such as " (short)", do not affect it; the bytes decide.
std::string answer(int n, const Bytes& bytes, const std::string& label = "") {
    return "  0.004000 answer " + std::to_string(n) + label + ": " + std::to_string(bytes.size()) + " bytes:" +
           hex(bytes) + "\n";
}

// Each log holds exactly one reset, and each failing case breaks one condition while the others
// stay intact, so it shows that this condition is checked.
TEST(SoakDeviceLog, AResetCountsAsVerifiedOnlyAfterAWholeAnswerCarryingTheImagesCrc) {
    Bytes good = checksum_answer(kImageLength, kImageCrc);
    Bytes damaged = good;
    // Changes only the trailer's high byte. The CRC field still matches the image, so the trailer
    // check alone has to reject the answer.
    damaged.back() ^= 0xFF;
    // Cut into 7 and 8 bytes, so neither part has the full length by itself.
    Bytes first(good.begin(), good.begin() + 7), second(good.begin() + 7, good.end());
    // Eleven bytes plus a fitting trailer make 13: the trailer check would pass, and only the
    // length gives it away.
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
        // Only the log with no verify has its reset as request 2; in the others it is request 3.
        std::uint32_t reset_number = c.log.find("request 2: reset") != std::string::npos ? 2 : 3;
        EXPECT_EQ(facts.unverified_resets,
                  c.verified ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{reset_number})
            << c.what;
        EXPECT_EQ(facts.garbage_bytes, 7) << c.what;
    }
}

// A one-block run that kept every rule, and ways of breaking each.
struct RunCheck : testing::Test {
    Mix mix;
    RunOutcome outcome;
    void SetUp() override {
        // 100 bytes, which extended() brings to one block of 0x4000, the length used in the log
        // below.
        mix.image = Bytes(100, 0x5A);
        mix.blocks = 1;
        mix.recoverable = true;
        mix.bound_seconds = 10;
        Bytes image = extended(mix.image);
        std::uint16_t crc = crc16_modbus(image.data(), static_cast<std::int32_t>(image.size()));
        outcome.exit_code = 0;
        outcome.seconds = 0.5;
        outcome.out = record("done", 0, crc) + "\n";
        outcome.device_log = write_block(1) + checksum(2, 0x4000) + answer(2, checksum_answer(0x4000, crc)) +
                             reset(3) + "summary: requests 3, garbage bytes 0, power-ons 1\n";
        // 0xF8000 bytes from 0x08008000 reach up to 0x08100000. Everything after the image's block
        // stays 0xFF, as erased flash reads.
        outcome.flash = Bytes(0xF8000, 0xFF);
        std::copy(image.begin(), image.end(), outcome.flash.begin());
    }
    // Static, so that the spoiling functions, which have no fixture object, can call it. It writes
    // all the keys check_run asks for and gives both CRCs the same value, as "done" requires.
    static std::string record(const char* result, int exit_code, std::uint16_t crc) {
        char text[400];
        std::snprintf(text, sizeof text,
                      R"({"port":"dev","usb":null,"firmware":{},"local_crc":%u,"remote_crc":%u,"result":"%s",)"
                      R"("exit_code":%d,"blocks":1,"skipped":0,"resends":0,"seconds":{},"started":"","version":""})",
                      crc, crc, result, exit_code);
        return text;
    }
};

TEST_F(RunCheck, CatchesEachBrokenRule) {
    // The untouched outcome must pass first; otherwise a violation found below might not come from
    // the spoiling.
    EXPECT_TRUE(check_run(mix, outcome).empty());
    std::string good_record = outcome.out;
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas that capture nothing, so the good record is
        // passed in as an argument.
        void (*spoil)(RunOutcome*, const std::string& record);
        // A piece of the message expected, enough to tell which rule spoke.
        const char* says;
    } cases[] = {
        {"flash differs", [](RunOutcome* o, const std::string&) { o->flash[50] ^= 1; }, "flash differs"},
        {"exit code beside the record's",
         [](RunOutcome* o, const std::string&) { o->exit_code = 130; }, "does not go with exit code 130"},
        {"two records", [](RunOutcome* o, const std::string& r) { o->out += r; }, "2 records"},
        {"no record", [](RunOutcome* o, const std::string&) { o->out.clear(); }, "0 records"},
        {"reset before the verify",
         [](RunOutcome* o, const std::string&) { o->device_log = reset(1) + o->device_log; }, "reset request 1"},
        {"too slow", [](RunOutcome* o, const std::string&) { o->seconds = 10.5; }, "beyond the 10.0 s"},
        {"killed", [](RunOutcome* o, const std::string&) { o->exit_code = -1; }, "killed"},
        {"a broken request",
         [](RunOutcome* o, const std::string&) { o->device_log += "summary: garbage bytes 4\n"; }, "4 bytes"},
        {"a recoverable mix that failed",
         [](RunOutcome* o, const std::string&) {
             // The exit code and the record's result are changed together, so they still agree and
             // the rule on recoverable mixes is the one under test.
             o->exit_code = 5;
             o->out = RunCheck::record("no_answer", 5, 0) + "\n";
         },
         "resends get over"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one spoiling from leaking into the next.
        RunOutcome spoiled = outcome;
        c.spoil(&spoiled, good_record);
        std::string all;
        // One change can break several rules: exit code 130 clashes with the result, with the
        // record's exit_code and with the recoverable mix. The messages are therefore joined and
        // searched for the expected one.
        for (const std::string& violation : check_run(mix, spoiled)) {
            all += violation + "\n";
        }
        EXPECT_NE(all.find(c.says), std::string::npos) << c.what << ": " << all;
    }
}

// Seeds of runs that broke a rule, with the mix each drew then: a change to the drawing that
// gives a seed another mix shows here instead of quietly testing something else.
struct KeptSeed {
    std::uint64_t seed;
    const char* mix;
};

// The text must be exactly what describe() returns for the seed, since the whole strings are
// compared.
const KeptSeed kKeptSeeds[] = {
    // SIGINT right after a wrong CRC had ended the update: exit 130 beside a record saying 6.
    {19, "1 blocks (11486 bytes), flash partly current, paced --wait 5 --retries 1; SIGINT at 228 ms, "
         "answer duplicated 2 (block 1) after 95 ms, wrong CRC"},
};

TEST(SoakKeptSeeds, KeepEveryRule) {
    for (const KeptSeed& kept : kKeptSeeds) {
        Mix mix = draw_mix(kept.seed);
        // A mismatch is reported but does not stop the test, so the run is still made with the mix
        // the seed draws now.
        EXPECT_EQ(describe(mix), kept.mix) << "seed " << kept.seed;
        RunReport report = run_mix(mix);
        std::string broken;
        for (const std::string& violation : report.violations) {
            broken += "\n  " + violation;
        }
        // The message names the directory where run_mix kept the files, so a failure can be looked
        // into without repeating the run.
        EXPECT_TRUE(report.violations.empty()) << "seed " << kept.seed << " (files in " << report.kept_dir
                                               << "):" << broken;
    }
}

}  // namespace
}  // namespace soak
