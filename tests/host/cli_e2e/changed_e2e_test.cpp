// vxt7-flash --skip-if-current and --changed-only against vxt7-sim devices that already
// hold the image, or most of it: what is written, what is left, and what the verify decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "flash_harness.h"

namespace {

using namespace flash_e2e;

constexpr int kQuickLimitMs = 30000;
constexpr int kDemoBlocks = static_cast<int>((kDemoSize + kBlock - 1) / kBlock);
constexpr int kLinkRequests = 1;  // the simulator counts the link request among the checksum requests

// The extended image with one byte altered in each of `blocks`.
Bytes with_changed_blocks(const Bytes& image, const std::vector<std::size_t>& blocks) {
    Bytes contents = extended(image);
    for (std::size_t block : blocks) {
        contents[block * kBlock + 1234] ^= 0x5A;
    }
    return contents;
}

enum class Holds { Erased, Image, ImageUnpadded, Changed3, Changed1 };

// What the device's flash starts with; empty: erased.
Bytes contents_for(Holds holds, const Bytes& image) {
    switch (holds) {
    case Holds::Erased: return {};
    case Holds::Image: return extended(image);
    case Holds::ImageUnpadded: return image;  // the last block's padding still erased
    case Holds::Changed3: return with_changed_blocks(image, {3, 20, 40});
    case Holds::Changed1: return with_changed_blocks(image, {17});
    }
    return {};
}

// Starts a device holding `holds`, unpaced, with the given extra simulator options.
bool start_holding(const TempDir& dir, const std::string& name, Holds holds, const Bytes& image, Device* device,
                   std::vector<std::string> sim = {}) {
    sim.push_back("--no-pacing");
    Bytes contents = contents_for(holds, image);
    if (!contents.empty()) {
        std::string path = dir.file(name + ".in");
        write_bytes(path, contents);
        sim.insert(sim.end(), {"--flash-in", path});
    }
    return device->start(dir, name, sim);
}

// ---------------------------------------------------------------------------------------
// One device: what it held, the options, and what was sent and left.

struct ChangedCase {
    const char* name;
    Holds holds;
    std::vector<std::string> sim;  // extra vxt7-sim options
    std::vector<std::string> tool;
    int exit_code;
    const char* result;
    int blocks;   // the record's and the simulator's block count
    int skipped;
    int regions;  // checksum requests after the link
    int resets;
    bool holds_image_after;
    int resends = 0;
};

const ChangedCase kChangedCases[] = {
    {"current_is_skipped", Holds::Image, {}, {"--skip-if-current"}, 0, "up_to_date", 0, kDemoBlocks, 1, 1, true},
    {"current_is_skipped_left_in_boot_loader", Holds::Image, {}, {"--skip-if-current", "--no-reset"}, 0,
     "up_to_date", 0, kDemoBlocks, 1, 0, true},
    {"not_current_is_written_whole", Holds::Changed1, {}, {"--skip-if-current"}, 0, "done", kDemoBlocks, 0, 2, 1,
     true},
    {"three_changed_blocks", Holds::Changed3, {}, {"--changed-only"}, 0, "done", 3, kDemoBlocks - 3,
     kDemoBlocks + 1, 1, true},
    {"current_with_changed_only", Holds::Image, {}, {"--changed-only"}, 0, "done", 0, kDemoBlocks, kDemoBlocks + 1,
     1, true},
    // The compare is pipelined: a lost answer is asked again, a repeated one is passed over.
    {"block_checksum_unanswered_once", Holds::Changed3, {"--ignore-request", "5"}, {"--changed-only"}, 0, "done", 3,
     kDemoBlocks - 3, kDemoBlocks + 2, 1, true, 1},
    {"block_checksum_answered_twice", Holds::Changed3, {"--duplicate-answer", "5:0,6"}, {"--changed-only"}, 0,
     "done", 3, kDemoBlocks - 3, kDemoBlocks + 1, 1, true},
    // The device's last block holds erased flash where the image has its zero padding.
    {"padding_of_the_last_block", Holds::ImageUnpadded, {}, {"--changed-only"}, 0, "done", 1, kDemoBlocks - 1,
     kDemoBlocks + 1, 1, true},
    {"both_options_on_a_changed_device", Holds::Changed3, {}, {"--skip-if-current", "--changed-only"}, 0, "done", 3,
     kDemoBlocks - 3, kDemoBlocks + 2, 1, true},
    {"both_options_on_a_current_device", Holds::Image, {}, {"--skip-if-current", "--changed-only"}, 0, "up_to_date",
     0, kDemoBlocks, 1, 1, true},
    // A boot loader that erases everything on its first write: only the verify can tell.
    {"erase_on_first_write_caught_by_verify", Holds::Changed1, {"--erase-on-first-write"}, {"--changed-only"}, 6,
     "crc_mismatch", 1, kDemoBlocks - 1, kDemoBlocks + 1, 0, false},
    {"erase_on_first_write_whole_update", Holds::Changed1, {"--erase-on-first-write"}, {}, 0, "done", kDemoBlocks,
     0, 1, 1, true},
};

void PrintTo(const ChangedCase& c, std::ostream* out) {
    *out << c.name;
}

class ChangedTest : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(ChangedTest, SendsOnlyWhatDiffersAndTheVerifyDecides) {
    const ChangedCase& c = GetParam();
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    Device device;
    ASSERT_TRUE(start_holding(dir, "dev", c.holds, image, &device, c.sim));

    std::vector<std::string> args = {"--port", device.link, "--json", "-"};
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    args.push_back(firmware);
    FlashRun run = run_flash(args, kQuickLimitMs);

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    std::vector<Json> records = parse_records(run.out);
    ASSERT_EQ(records.size(), 1u) << run.out;
    const Json& record = records[0];
    EXPECT_EQ(record["result"], c.result);
    EXPECT_EQ(record["exit_code"], c.exit_code);
    EXPECT_EQ(record["blocks"], c.blocks);
    EXPECT_EQ(record["skipped"], c.skipped);
    EXPECT_EQ(record["resends"], c.resends);
    // The CRC the device reported last: the image's, unless the verify failed.
    ASSERT_FALSE(record["remote_crc"].is_null());
    EXPECT_EQ(record["remote_crc"] == record["local_crc"], c.exit_code == 0);
    bool compared = std::find(c.tool.begin(), c.tool.end(), "--skip-if-current") != c.tool.end() ||
                    std::find(c.tool.begin(), c.tool.end(), "--changed-only") != c.tool.end();
    double compare_s = record["seconds"]["compare"].get<double>();
    if (compared) {  // unpaced, a compare may round to 0 ms
        EXPECT_GE(compare_s, 0.0);
        EXPECT_LE(compare_s, record["seconds"]["total"].get<double>());
    } else {
        EXPECT_EQ(compare_s, 0.0);
    }

    Bytes flash = device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("block"), c.blocks);
    EXPECT_EQ(device.summary_count("region"), kLinkRequests + c.regions);
    EXPECT_EQ(device.summary_count("reset"), c.resets);
    EXPECT_EQ(flash == expected_flash(image), c.holds_image_after);
    if (c.exit_code == 6) {
        EXPECT_NE(run.err.find("run again"), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Changed, ChangedTest, ::testing::ValuesIn(kChangedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Changed, HelpSaysToRunAgainWithoutChangedOnly) {
    FlashRun run = run_flash({"--help"}, kQuickLimitMs);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("run again without --changed-only"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------------------
// Nothing to compare against when only verifying: a usage error before the port is opened.

struct RejectedCase {
    const char* name;
    std::vector<std::string> options;
};

const RejectedCase kRejectedCases[] = {
    {"verify_only_changed_only", {"--verify-only", "--changed-only"}},
    {"verify_only_skip_if_current", {"--verify-only", "--skip-if-current"}},
};

void PrintTo(const RejectedCase& c, std::ostream* out) {
    *out << c.name;
}

class RejectedTest : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedTest, UsageErrorAndNothingSent) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    Device device;
    ASSERT_TRUE(start_holding(dir, "dev", Holds::Image, image, &device));

    std::vector<std::string> args = {"--port", device.link, "--json", "-"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back(firmware);
    FlashRun run = run_flash(args, kQuickLimitMs);

    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("--verify-only"), std::string::npos) << run.err;
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("requests"), 0) << device.log();
}

INSTANTIATE_TEST_SUITE_P(Changed, RejectedTest, ::testing::ValuesIn(kRejectedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Both options with several devices: each decides for itself.

TEST(Changed, StationWithOneCurrentAndOneChangedDevice) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    Device current, changed;
    ASSERT_TRUE(start_holding(dir, "devA", Holds::Image, image, &current));
    ASSERT_TRUE(start_holding(dir, "devB", Holds::Changed3, image, &changed));

    FlashRun run = run_flash({"--port", current.link, "--port", changed.link, "--skip-if-current", "--changed-only",
                              "--json", "-", firmware},
                             kQuickLimitMs);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, Json> records;
    for (const Json& record : parse_records(run.out)) {
        records[record["port"].get<std::string>()] = record;
    }
    ASSERT_EQ(records.size(), 2u) << run.out;
    EXPECT_EQ(records[current.link]["result"], "up_to_date");
    EXPECT_EQ(records[current.link]["blocks"], 0);
    EXPECT_EQ(records[current.link]["skipped"], kDemoBlocks);
    EXPECT_EQ(records[changed.link]["result"], "done");
    EXPECT_EQ(records[changed.link]["blocks"], 3);
    EXPECT_EQ(records[changed.link]["skipped"], kDemoBlocks - 3);
    for (Device* device : {&current, &changed}) {
        EXPECT_EQ(device->stop_and_read_flash(), expected_flash(image)) << device->link;
        EXPECT_EQ(device->summary_count("reset"), 1) << device->link;
    }
    EXPECT_EQ(current.summary_count("block"), 0);
    EXPECT_EQ(changed.summary_count("block"), 3);
}

}  // namespace
