/*
 * Tests the Intel HEX parser on text held in memory, then the firmware loader on real files in a
 * temporary directory. Small builders turn addresses and bytes into record lines, and tables of
 * cases give the expected bytes or the expected part of an error message. The parser's results are
 * laid out from a base address, with 0xFF in the gaps; the loader adds the choice of format, the
 * size limits and the padding to whole blocks. Refusals are also checked for leaving the caller's
 * output as it was. The last tests load HEX files written by external tools and skip themselves
 * where the tool is not installed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flash/firmware_file.h"
#include "flash/intel_hex.h"
#include "engine/update_job.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A span in bytes counted from the base, not an end address: with kFlashBase at 0x08008000 the
// parser accepts data up to 0x08017FFF.
constexpr std::uint32_t kTestLimit = 0x10000;
// Also counted from kFlashBase; large enough that only the cases passing their own size run into
// the flash limit.
constexpr std::uint32_t kTestFlashSize = 0x100000;
const std::string kEof = ":00000001FF\n";
// Record offsets are 16 bits wide, so this line has to come first for offset 0x8000 to mean
// 0x08008000. Without it the same record would lie at 0x00008000, below the base.
const std::string kFlashSegment = ":020000040800F2\n";  // upper address 0x0800

// One record with its checksum; a test that wants a wrong one writes the line out.
std::string rec(std::uint8_t type, std::uint16_t address, const Bytes& data, const char* end = "\n") {
    // The length goes into one byte, so data may hold at most 255 bytes. The address is written
    // high byte first, as the format wants it.
    Bytes all = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address), type};
    all.insert(all.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : all) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. For 04 80 00 00 01 02 03 04 the sum is 0x8E and the checksum 0x72.
    all.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    // Two hex digits and the terminating null that snprintf writes.
    char digits[3];
    for (std::uint8_t b : all) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + end;
}

// Builds an expected image from the few bytes that matter, leaving 0xFF elsewhere as the parser
// does for gaps. Positions are offsets from the base and must be below size, since the index is
// not checked. A position listed twice would keep the later value.
Bytes filled(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes out(size, 0xFF);
    for (auto [at, value] : bytes) {
        out[at] = value;
    }
    return out;
}

std::string lowercase(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Expected bytes start at the base address, not at the first data byte, and end with the highest
// byte written. In the 64 KiB boundary case, 0x0800FFFE minus 0x08008000 gives offset 0x7FFE, and
// the next segment's 0x08010000 gives 0x8000, so the image is 0x8002 bytes long. A type 02 value
// counts in units of 16 bytes: 0x1000 stands for address 0x10000.
TEST(ParseIntelHex, GoodFiles) {
    const Bytes sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case {
        std::string name;
        std::string text;
        Bytes expected;
        // Cases that leave out base and limit run with the device's real flash start; the type 02
        // cases need a lower base, because 0x10000 and 0x20000 lie below it.
        std::uint32_t base = kFlashBase;
        std::uint32_t limit = kTestLimit;
    } cases[] = {
        {"single record, written out", ":020000040800F2\n:048000000102030472\n:00000001FF\n", {1, 2, 3, 4}},
        {"gap filled with 0xFF", kFlashSegment + rec(0, 0x8000, {0xAA}) + rec(0, 0x8003, {0xBB}) + kEof,
         {0xAA, 0xFF, 0xFF, 0xBB}},
        {"first byte above the base", kFlashSegment + rec(0, 0x8002, {1}) + kEof, {0xFF, 0xFF, 1}},
        {"unordered records", kFlashSegment + rec(0, 0x8004, {2}) + rec(0, 0x8000, {1}) + kEof,
         {1, 0xFF, 0xFF, 0xFF, 2}},
        {"type 04 across a 64 KiB boundary",
         kFlashSegment + rec(0, 0xFFFE, {1, 2}) + rec(4, 0, {0x08, 0x01}) + rec(0, 0x0000, {3, 4}) + kEof,
         filled(0x8002, {{0x7FFE, 1}, {0x7FFF, 2}, {0x8000, 3}, {0x8001, 4}})},
        {"type 02 segment address", rec(2, 0, {0x10, 0x00}) + rec(0, 0x0001, {5}) + kEof, {0xFF, 5}, 0x10000},
        {"type 04 after type 02 replaces it",
         rec(2, 0, {0x20, 0x00}) + rec(0, 0, {1}) + rec(4, 0, {0x00, 0x00}) + rec(0, 0, {2}) + kEof,
         filled(0x20001, {{0, 2}, {0x20000, 1}}), 0, 0x30000},
        {"types 03 and 05 ignored",
         kFlashSegment + rec(3, 0, {0, 0, 0x12, 0x34}) + rec(0, 0x8000, {7}) + rec(5, 0, {0x08, 0, 0x80, 1}) + kEof,
         {7}},
        {"CR LF line ends", rec(4, 0, {0x08, 0}, "\r\n") + rec(0, 0x8000, {1, 2}, "\r\n") + ":00000001FF\r\n", {1, 2}},
        {"blank lines anywhere",
         "\n  \n" + kFlashSegment + "\t\n\r\n" + rec(0, 0x8000, {9}) + "\n" + kEof + "\n \r\n\n", {9}},
        {"no line end after the end-of-file record", kFlashSegment + rec(0, 0x8000, {3}) + ":00000001FF", {3}},
        {"lowercase digits", lowercase(kFlashSegment + rec(0, 0x8000, {0xAB, 0xCD}) + kEof), {0xAB, 0xCD}},
        {"empty data record writes nothing", kFlashSegment + rec(0, 0x8000, {}) + rec(0, 0x8001, {1}) + kEof,
         {0xFF, 1}},
        {"last byte of the region", kFlashSegment + rec(0, 0x800F, {9}) + kEof, filled(16, {{15, 9}}), kFlashBase,
         16},
        {"region ending at 4 GiB", rec(4, 0, {0xFF, 0xFF}) + rec(0, 0xFFF0, sixteen) + kEof,
         [&] {
             // The sixteen bytes sit at 0xFFFFFFF0 to 0xFFFFFFFF, so 0xFFF0 fill bytes precede
             // them from base 0xFFFF0000. Base plus limit is exactly 4 GiB here, which would wrap
             // to 0 in 32 bits; the case holds the parser to accepting the very last address.
             Bytes b(0xFFF0, 0xFF);
             b.insert(b.end(), sixteen.begin(), sixteen.end());
             return b;
         }(),
         0xFFFF0000, 0x10000},
    };
    for (const Case& c : cases) {
        HexRegion region;
        std::string error;
        // A failed parse ends the whole test, as the bytes compared next would mean nothing.
        ASSERT_TRUE(parse_intel_hex(c.text, c.base, c.limit, &region, &error)) << c.name << ": " << error;
        EXPECT_EQ(region.bytes, c.expected) << c.name;
    }
}

TEST(ParseIntelHex, BadFilesNameTheLine) {
    // Placed at 0xFFFFFFF0, 32 bytes end at 0x10000000F, so the message can only be right if the
    // end address is computed in more than 32 bits.
    Bytes thirty_two(32, 0x5A);
    struct Case {
        std::string name;
        std::string text;
        int line;
        std::string message;  // a part of it, after "line N: "
        std::uint32_t base = kFlashBase;
        // With a limit of 16 the last valid address is 0x0800800F, so a two-byte record starting
        // there is refused although its first byte fits.
        std::uint32_t limit = kTestLimit;
    } cases[] = {
        {"checksum", kFlashSegment + ":048000000102030473\n" + kEof, 2, "checksum is 0x72, the record says 0x73"},
        {"unknown type", kFlashSegment + rec(6, 0, {}) + kEof, 2, "unknown record type 0x06"},
        {"length byte too large", kFlashSegment + ":058000000102030471\n" + kEof, 2,
         "the length byte says 5 data bytes, the record holds 4"},
        {"length byte too small", kFlashSegment + ":038000000102030473\n" + kEof, 2,
         "the length byte says 3 data bytes, the record holds 4"},
        {"non-hex digit", kFlashSegment + ":04800000010G030472\n" + kEof, 2, "'G' at column 13 is not a hex digit"},
        {"control byte", std::string(":0000\x01") + "0001FF\n", 1, "byte 0x01 at column 6"},
        {"odd digit count", kFlashSegment + ":04800000010203047\n" + kEof, 2, "odd number of hex digits (17)"},
        {"missing colon", kFlashSegment + "048000000102030472\n" + kEof, 2,
         "a record starts with ':', this line starts with '0'"},
        {"space before the colon", " " + kEof, 1, "this line starts with ' '"},
        {"full overlap", kFlashSegment + rec(0, 0x8000, {1, 2}) + rec(0, 0x8000, {3, 4}) + kEof, 3,
         "the byte at 0x08008000 is written a second time"},
        {"partial overlap", kFlashSegment + rec(0, 0x8000, {1, 2, 3, 4}) + rec(0, 0x8003, {5, 6}) + kEof, 3,
         "the byte at 0x08008003 is written a second time"},
        {"partial overlap, descending", kFlashSegment + rec(0, 0x8003, {5, 6}) + rec(0, 0x8000, {1, 2, 3, 4}) + kEof,
         3, "the byte at 0x08008003 is written a second time"},
        {"same byte through type 02 and type 04",
         rec(2, 0, {0x10, 0x00}) + rec(0, 0, {1}) + "\n" + rec(4, 0, {0x00, 0x01}) + rec(0, 0, {2}) + kEof, 5,
         "the byte at 0x00010000 is written a second time", 0, 0x20000},
        {"below the base", kFlashSegment + rec(0, 0x7FFF, {1, 2}) + kEof, 2,
         "data at 0x08007FFF lies below 0x08008000"},
        {"no address record at all", rec(0, 0x0000, {1}) + kEof, 1, "data at 0x00000000 lies below 0x08008000"},
        {"beyond the flash size", kFlashSegment + rec(0, 0x800F, {1, 2}) + kEof, 2,
         "data at 0x0800800F to 0x08008010 runs past the end of flash at 0x0800800F", kFlashBase, 16},
        {"past 4 GiB", rec(4, 0, {0xFF, 0xFF}) + rec(0, 0xFFF0, thirty_two) + kEof, 2,
         "data at 0xFFFFFFF0 to 0x10000000F runs past the end of flash at 0xFFFFFFFF", 0xFFFF0000, 0x10000},
        {"missing end-of-file record", kFlashSegment + rec(0, 0x8000, {1}), 2,
         "the file ends without an end-of-file record"},
        {"empty text", "", 1, "the file ends without an end-of-file record"},
        {"junk after the end-of-file record", kFlashSegment + rec(0, 0x8000, {1}) + kEof + "\njunk\n", 5,
         "text after the end-of-file record on line 3"},
        {"second end-of-file record", kEof + kEof, 2, "text after the end-of-file record on line 1"},
        {"truncated line", kFlashSegment + ":1080000001020304\n" + kEof, 2,
         "the length byte says 16 data bytes, the record holds 3"},
        {"truncated last line", kFlashSegment + rec(0, 0x8000, {1}) + ":000000", 3, "record too short: 3 bytes"},
        {"colon alone", kFlashSegment + ":\n" + kEof, 2, "record too short: 0 bytes"},
        {"type 04 with 3 bytes", rec(4, 0, {0x08, 0, 0}) + kEof, 1,
         "a type 0x04 record carries 2 data bytes, this one 3"},
        {"type 02 with 1 byte", rec(2, 0, {0x08}) + kEof, 1, "a type 0x02 record carries 2 data bytes, this one 1"},
        {"type 05 with 2 bytes", rec(5, 0, {0x08, 0}) + kEof, 1, "a type 0x05 record carries 4 data bytes, this one 2"},
        {"type 03 with 5 bytes", rec(3, 0, {0, 0, 0, 0, 0}) + kEof, 1, "a type 0x03 record carries 4"},
        {"end-of-file record with data", rec(1, 0, {0}), 1, "a type 0x01 record carries 0 data bytes, this one 1"},
        {"address field of type 04", rec(4, 0x0010, {0x08, 0}) + kEof, 1,
         "the address field of a type 0x04 record must be 0000, it is 0x0010"},
        {"address field of type 05", rec(5, 0x8000, {0, 0, 0, 0}) + kEof, 1, "must be 0000, it is 0x8000"},
        {"line count includes blank CR LF lines", "\r\n\r\n" + rec(4, 0, {0x08, 0}, "\r\n") + ":00000001FE\r\n", 4,
         "checksum is 0xFF, the record says 0xFE"},
    };
    for (const Case& c : cases) {
        HexRegion region;
        // A marker byte that has to survive the failed parse, even where good records came before
        // the bad one.
        region.bytes = {0x5A};
        std::string error;
        EXPECT_FALSE(parse_intel_hex(c.text, c.base, c.limit, &region, &error)) << c.name;
        std::string prefix = "line " + std::to_string(c.line) + ": ";
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The message has to stay on one line, also when the text it complains about contains line
        // ends.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(region.bytes, Bytes{0x5A}) << c.name;
    }
}

// The cap is inclusive: 64 MiB passes and one byte more is refused. The text holds only an
// end-of-file record, so the limit alone decides the outcome. It also shows that the parser
// accepts a file without data, which the loader refuses.
TEST(ParseIntelHex, RefusesARegionAbove64MiB) {
    HexRegion region;
    std::string error;
    EXPECT_TRUE(parse_intel_hex(kEof, 0, 64u << 20, &region, &error)) << error;
    EXPECT_FALSE(parse_intel_hex(kEof, 0, (64u << 20) + 1, &region, &error));
    EXPECT_NE(error.find("64 MiB"), std::string::npos) << error;
}

// A directory that lives as long as the object: the destructor deletes it with all its contents,
// so paths taken from it must not be used afterwards.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X's in place, so the name has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/vxt7-fw-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& content) const {
        std::string file = path + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement; the file is therefore
        // flushed and closed before its path is returned to a caller that opens it.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string write(const std::string& name, const Bytes& content) const {
        // Built from iterators, so zero bytes are kept and do not end the string.
        return write(name, std::string(content.begin(), content.end()));
    }
};

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);  // never 0 in the first 256 bytes, so the fill shows
    }
    return b;
}

// Gives the padded image to compare with. The size must not be below the current length, or the
// content would be cut. The argument is a copy, so the caller's bytes keep their length.
Bytes extended(Bytes bytes, std::size_t size, std::uint8_t fill) {
    bytes.resize(size, fill);
    return bytes;
}

// The image grows to a multiple of 0x4000 bytes. The sizes stand on both sides of the edge: 0x4000
// bytes get no padding, while 0x4001 need a second block and become 0x8000.
TEST(LoadFirmwareFile, BinaryIsExtendedWithZeros) {
    TempDir dir;
    struct Case { std::size_t size; std::size_t image_size; } cases[] = {
        {1, 0x4000}, {0x4000, 0x4000}, {0x4001, 0x8000},
    };
    for (const Case& c : cases) {
        Bytes content = pattern(c.size);
        std::string path = dir.write("fw" + std::to_string(c.size) + ".bin", content);
        Firmware fw;
        std::string error;
        ASSERT_TRUE(load_firmware_file(path, kTestFlashSize, &fw, &error)) << error;
        EXPECT_EQ(fw.path, path);
        EXPECT_EQ(fw.format, "bin");
        // The size stays that of the file; only the image is padded.
        EXPECT_EQ(fw.size, c.size);
        EXPECT_EQ(fw.image, extended(content, c.image_size, 0x00)) << "size " << c.size;
    }
}

TEST(LoadFirmwareFile, HexIsExtendedWithFF) {
    TempDir dir;
    // Data at 0x08008010 starts at offset 0x10, so three bytes give a size of 0x13: the gap before
    // them counts, the padding after them does not.
    std::string path = dir.write("fw.hex", kFlashSegment + rec(0, 0x8010, {1, 2, 3}) + kEof);
    Firmware fw;
    std::string error;
    ASSERT_TRUE(load_firmware_file(path, kTestFlashSize, &fw, &error)) << error;
    EXPECT_EQ(fw.format, "hex");
    EXPECT_EQ(fw.size, 0x13u);
    EXPECT_EQ(fw.image, filled(0x4000, {{0x10, 1}, {0x11, 2}, {0x12, 3}}));
}

// With Auto, a .bin name in either case decides for binary at once; otherwise a ':' as the first
// non-blank character decides for HEX. An explicit option overrides both. Names like d.hex and
// f.hex show that the .hex ending by itself settles nothing.
TEST(LoadFirmwareFile, FormatComesFromTheFirstNonBlankCharacterOrTheOption) {
    TempDir dir;
    const std::string hex = kFlashSegment + rec(0, 0x8000, {0x42}) + kEof;
    // A raw binary whose first byte happens to be 0x3A.
    const std::string colon_binary = std::string(":\x01\x02\x00\xFF", 5);
    struct Case {
        std::string name;
        std::string content;
        FirmwareFormat option;
        std::string format;
    } cases[] = {
        {"a.hex", hex, FirmwareFormat::Auto, "hex"},
        {"b.hex", " \t\r\n\n" + hex, FirmwareFormat::Auto, "hex"},
        {"c.ihex", hex, FirmwareFormat::Auto, "hex"},
        {"d.hex", "  x" + hex, FirmwareFormat::Auto, "bin"},
        {"e.hex", std::string("\0:", 2), FirmwareFormat::Auto, "bin"},
        {"f.hex", "\n\n", FirmwareFormat::Auto, "bin"},
        // A .bin name is never read as HEX unless asked for.
        {"g.bin", colon_binary, FirmwareFormat::Auto, "bin"},
        {"h.BIN", hex, FirmwareFormat::Auto, "bin"},
        {"i.bin", hex, FirmwareFormat::Hex, "hex"},
        {"j.img", colon_binary, FirmwareFormat::Binary, "bin"},
        {"k.hex", hex, FirmwareFormat::Binary, "bin"},
    };
    for (const Case& c : cases) {
        Firmware fw;
        std::string error;
        ASSERT_TRUE(load_firmware_file(dir.write(c.name, c.content), kTestFlashSize, &fw, &error, c.option))
            << c.name << ": " << error;
        EXPECT_EQ(fw.format, c.format) << c.name;
        if (c.format == "hex") {
            // Here the record was decoded: one data byte, then the 0xFF padding.
            EXPECT_EQ(fw.image, filled(0x4000, {{0, 0x42}})) << c.name;
        } else {
            EXPECT_EQ(fw.size, c.content.size()) << c.name;
            // Only the first size bytes are compared, since the rest of the image is padding. HEX
            // text read as binary has to come through unchanged, character for character.
            EXPECT_EQ(std::string(fw.image.begin(), fw.image.begin() + static_cast<std::ptrdiff_t>(fw.size)), c.content)
                << c.name;
        }
    }
    // Asked for HEX, a binary is refused, naming its first line; by content alone it is too.
    for (const std::string& name : {std::string("l.img"), std::string("m.bin")}) {
        Firmware fw;
        std::string error;
        // l.img reaches the HEX parser through its leading ':', m.bin only because the option asks
        // for it, as its name would otherwise make it binary.
        FirmwareFormat option = name == "l.img" ? FirmwareFormat::Auto : FirmwareFormat::Hex;
        EXPECT_FALSE(load_firmware_file(dir.write(name, colon_binary), kTestFlashSize, &fw, &error, option)) << name;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
        EXPECT_TRUE(fw.image.empty());
    }
}

// Covers refusals by the file system, the size limits and the HEX parser. In each case the error
// must start with the path and the caller's firmware must keep its old fields, so a half-filled
// result is never left behind.
TEST(LoadFirmwareFile, RefusedFilesLeaveTheFirmwareAlone) {
    TempDir dir;
    std::string sparse = dir.path + "/huge.bin";
    {
        int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length to one byte above 64 MiB without writing data, so on most file systems
        // the file takes hardly any disk space.
        ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);
        close(fd);
    }
    struct Case {
        std::string name;
        std::string path;
        // Chosen so that the intended check is the one that fails. The sparse file gets the
        // largest possible flash, leaving only the file cap to refuse it. The 16385 bytes of
        // odd.bin fit into 0x5000, which is 20480, but their two whole blocks of 32768 do not.
        std::uint32_t flash_size;
        std::string message;  // a part of it, after "<path>: "
    } cases[] = {
        {"missing", dir.path + "/none.bin", kTestFlashSize, "no such file"},
        {"directory", dir.path, kTestFlashSize, "is a directory"},
        {"empty", dir.write("empty.bin", ""), kTestFlashSize, "empty file"},
        {"bin one byte too large", dir.write("big.bin", pattern(0x4001)), 0x4000,
         "16385 bytes is too large for the device's 16384 bytes of flash above 0x08008000"},
        {"bin whose last block does not fit", dir.write("odd.bin", pattern(0x4001)), 0x5000,
         "rounds up to 32768 bytes"},
        {"above the file cap", sparse, 0xFFFFFFFF, "larger than 64 MiB"},
        {"hex beyond the flash", dir.write("big.hex", kFlashSegment + rec(0, 0xC000, {1}) + kEof), 0x4000,
         "line 2: data at 0x0800C000"},
        {"hex without data", dir.write("nodata.hex", kFlashSegment + kEof), kTestFlashSize, "no data records"},
        {"hex with a bad record", dir.write("bad.hex", "\n:00000001FE\n"), kTestFlashSize,
         "line 2: checksum is 0xFF, the record says 0xFE"},
    };
    for (const Case& c : cases) {
        Firmware fw;
        // Values no load of these files would produce together, so any field overwritten before
        // the refusal shows up below.
        fw.path = "before";
        fw.format = "bin";
        fw.image = {1};
        fw.size = 1;
        std::string error;
        EXPECT_FALSE(load_firmware_file(c.path, c.flash_size, &fw, &error)) << c.name;
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(fw.path, "before") << c.name;
        EXPECT_EQ(fw.format, "bin") << c.name;
        EXPECT_EQ(fw.image, Bytes{1}) << c.name;
        EXPECT_EQ(fw.size, 1u) << c.name;
    }
}

// A HEX file written by a real tool from a binary that crosses 64 KiB boundaries.
void check_round_trip(const char* tool, const std::string& arguments) {
    // The shell's command -v fails when the tool is not on the PATH. The skip then returns from
    // this function, and as the tests do nothing after calling it, they end as skipped.
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
    }
    TempDir dir;
    // From 0x08008000 this many bytes reach 0x0802C9F0, passing 0x08010000 and 0x08020000, so the
    // tool has to write new address records along the way. The odd size also leaves a short last
    // record.
    constexpr std::size_t kSize = 150001;
    Bytes content(kSize);
    // A fixed seed gives the same content on every run, so a failure can be repeated.
    std::mt19937 random(20240601);
    for (std::uint8_t& b : content) {
        b = static_cast<std::uint8_t>(random());
    }
    std::string in = dir.write("in.bin", content);
    std::string out = dir.path + "/out.hex";
    std::string command = std::string(tool) + " " + arguments;
    for (auto [name, value] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
        // Both placeholders must occur in the arguments: for a missing one find returns npos and
        // replace throws. The quotes keep the shell from splitting the path.
        command.replace(command.find(name), std::string(name).size(), "'" + value + "'");
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    Firmware fw;
    std::string error;
    ASSERT_TRUE(load_firmware_file(out, kTestFlashSize, &fw, &error)) << error;
    EXPECT_EQ(fw.format, "hex");
    EXPECT_EQ(fw.size, kSize);
    // 150001 bytes need ten blocks, 163840 bytes in all, so the last 13839 are 0xFF.
    EXPECT_EQ(fw.image, extended(content, 10 * kChunkSize, 0xFF));
}

TEST(LoadFirmwareFile, RoundTripThroughObjcopy) {
    // A raw binary has no addresses and would start at 0; the shift moves it to the flash base,
    // below which the loader refuses data.
    check_round_trip("objcopy", "-I binary -O ihex --change-addresses 0x08008000 {in} {out}");
}

TEST(LoadFirmwareFile, RoundTripThroughSrecCat) {
    // The offset does the same job here. A second, independent writer checks that the parser does
    // not depend on one tool's way of laying out records.
    check_round_trip("srec_cat", "{in} -binary -offset 0x08008000 -o {out} -intel");
}

}  // namespace
