// Every input the fuzzers were given to keep, run again through its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

struct Target {
    const char* name;
    void (*body)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"firmware", fuzz_firmware},
    {"reply_reader", fuzz_reply_reader},
    {"engine_replies", fuzz_engine_replies},
    {"sim_requests", fuzz_sim_requests},
    {"record_writer", fuzz_record_writer},
};

TEST(FuzzRegressions, EveryKeptInputHoldsItsInvariants) {
    for (const Target& target : kTargets) {
        std::filesystem::path dir = std::filesystem::path(VXT7_FUZZ_REGRESSIONS) / target.name;
        int replayed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), {});
            SCOPED_TRACE(entry.path().string());
            target.body(input.data(), input.size());
            ++replayed;
        }
        EXPECT_GT(replayed, 0) << target.name << ": no kept inputs in " << dir;
    }
}

}  // namespace
