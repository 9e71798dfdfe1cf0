// Replies whose reported CRC gives them an early valid trailer, end to end: a device whose
// flash or image was made to produce such a CRC links, verifies and compares as any other.
#include <gtest/gtest.h>

#include "flash_harness.h"
#include "tripping_crc.h"

namespace {

using namespace flash_e2e;

constexpr std::uint32_t kBase = 0x08008000;
constexpr std::size_t kImageSize = 2 * kBlock;  // whole blocks: the image's last bytes are its CRC's

// A CRC that trips a reader taking the earliest valid trailer, for this region request.
std::uint16_t tripping_value(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint16_t> values = tripping_crc::tripping_values(address, length);
    return values.empty() ? 0 : values[values.size() / 2];
}

// Forces the CRC of `length` bytes at `offset` of `bytes` by changing its last two.
bool force_region(Bytes* bytes, std::size_t offset, std::size_t length, std::uint16_t target) {
    Bytes region(bytes->begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes->begin() + static_cast<std::ptrdiff_t>(offset + length));
    if (!tripping_crc::force_crc(&region, target)) {
        return false;
    }
    std::copy(region.begin(), region.end(), bytes->begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

struct TripCase {
    const char* name;
    std::vector<std::string> tool_args;
    // Makes the image and the device's starting flash (empty: erased) produce a tripping CRC.
    bool (*prepare)(Bytes* image, Bytes* flash);
    const char* result;
    int blocks;
};

const TripCase kCases[] = {
    // The link probe asks for the CRC of the flash's first 4 bytes.
    {"link",
     {},
     [](Bytes*, Bytes* flash) {
         *flash = make_firmware(4, 77);
         return force_region(flash, 0, 4, tripping_value(kBase, 4));
     },
     "done", 2},
    {"verify",
     {},
     [](Bytes* image, Bytes*) { return force_region(image, 0, kImageSize, tripping_value(kBase, kImageSize)); },
     "done", 2},
    {"whole_region_compare",
     {"--skip-if-current"},
     [](Bytes* image, Bytes* flash) {
         bool ok = force_region(image, 0, kImageSize, tripping_value(kBase, kImageSize));
         *flash = *image;
         return ok;
     },
     "up_to_date", 0},
    // Block 1 is current and its compare answer trips; block 0 differs.
    {"block_compare",
     {"--changed-only"},
     [](Bytes* image, Bytes* flash) {
         bool ok = force_region(image, kBlock, kBlock, tripping_value(kBase + kBlock, kBlock));
         *flash = *image;
         (*flash)[100] ^= 0x5A;
         return ok;
     },
     "done", 1},
};

void PrintTo(const TripCase& c, std::ostream* out) {
    *out << c.name;
}

class TrippingCrc : public testing::TestWithParam<TripCase> {};

TEST_P(TrippingCrc, IsAnsweredLikeAnyOther) {
    const TripCase& c = GetParam();
    TempDir dir;
    Bytes image = make_firmware(kImageSize);
    Bytes held;
    ASSERT_TRUE(c.prepare(&image, &held));
    std::vector<std::string> sim = {"--no-pacing"};
    if (!held.empty()) {
        write_bytes(dir.file("held.bin"), held);
        sim.insert(sim.end(), {"--flash-in", dir.file("held.bin")});
    }
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", sim));
    std::vector<std::string> args = {"-p", device.link, "--json", "-", "--wait", "3"};
    args.insert(args.end(), c.tool_args.begin(), c.tool_args.end());
    args.push_back(write_firmware(dir, "fw.bin", image));
    FlashRun run = run_flash(args);
    Bytes flash = device.stop_and_read_flash();

    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Json> records = parse_records(run.out);
    ASSERT_EQ(records.size(), 1u) << run.out;
    EXPECT_EQ(records[0]["result"], c.result);
    EXPECT_EQ(records[0]["blocks"], c.blocks);
    EXPECT_EQ(records[0]["remote_crc"], records[0]["local_crc"]);
    EXPECT_EQ(records[0]["resends"], 0);
    EXPECT_TRUE(flash == expected_flash(image));
    EXPECT_EQ(device.summary_count("reset"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrippingCrc, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TripCase>& info) { return info.param.name; });

}  // namespace
