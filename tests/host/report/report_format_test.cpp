// The fatal report's composition and the two forms of format_text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/report.h"

namespace {

// Checks the text that compose_fatal_report builds and what both forms of format_text write and
// return. The expected reports are put together here from their pieces (header, indented message,
// error line, system text, closing), so the main table compares whole strings. Both report tests
// go through compose, which also looks for writes past the buffer and checks the returned length.
const std::string kHeader = "\n\nAn Error has occurred as follows:\n";
const std::string kClosing = "\n\n The program will now abort\n\n\n";
const std::string kOpenFailed = "Unable to open serial port. In use already, or not present";

std::string message_line(const std::string& message) {
    return "          " + message + "\n";
}

// The 16 bytes past kFatalReportSize stay '#' unless the call writes beyond its buffer. The fill
// also means that the terminating zero has to come from the call itself.
std::string compose(const std::string& message, std::uint32_t code, const char* system_text) {
    char report[kFatalReportSize + 16];
    std::memset(report, '#', sizeof report);
    int length = compose_fatal_report(report, message.c_str(), code, system_text);
    // Nothing written past the report buffer, and the length is what is there.
    for (std::size_t i = kFatalReportSize; i < sizeof report; ++i) {
        EXPECT_EQ(report[i], '#') << "byte " << i;
    }
    EXPECT_EQ(length, static_cast<int>(std::strlen(report)));
    return report;
}

TEST(FatalReport, ComposedFromItsPieces) {
    // Room for the system text with this message and error line: the buffer less the
    // pieces before it, the closing lines and the zero.
    const std::string before = kHeader + message_line(kOpenFailed) + "Error number 5 reported\n";
    const std::size_t room = kFatalReportSize - before.size() - kClosing.size() - 1;
    const std::string fits(room - 1, 'f');  // its own zero takes the last byte of the room
    // One character more than fits: with its own zero it needs room + 1 bytes, and the report then
    // drops the text whole instead of cutting it.
    const std::string too_long(room, 't');

    struct Case {
        const char* name;
        std::uint32_t code;
        const char* system_text;
        std::string expected;
    };
    const Case cases[] = {
        {"no last error", 0, "never shown", kHeader + message_line(kOpenFailed) + kClosing},
        {"code without system text", 1168, nullptr,
         kHeader + message_line(kOpenFailed) + "Error number 1168 reported\n" + kClosing},
        {"system text as given", 2, "The system cannot find the file specified.\r\n",
         kHeader + message_line(kOpenFailed) + "Error number 2 reported\n" +
             "The system cannot find the file specified.\r\n" + kClosing},
        {"code printed as a 32-bit long", 0x80070005, nullptr,
         kHeader + message_line(kOpenFailed) + "Error number -2147024891 reported\n" + kClosing},
        {"longest system text that fits", 5, fits.c_str(), before + fits + kClosing},
        {"system text too long for the room", 5, too_long.c_str(), before + kClosing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = compose(kOpenFailed, c.code, c.system_text);
        EXPECT_EQ(report, c.expected);
        EXPECT_LE(report.size(), kFatalReportSize - 1);
    }
    // The longest report is one character short of what the buffer could hold: room already leaves
    // out the report's zero, and fits gives up one more byte for its own.
    EXPECT_EQ((before + fits + kClosing).size(), kFatalReportSize - 2);
}

TEST(FatalReport, OverlongMessageIsCutAndTheRestStaysWhole) {
    const std::string message(3000, 'm');
    for (std::uint32_t code : {0u, 5u, 0x80070005u}) {
        SCOPED_TRACE(code);
        std::string report = compose(message, code, "Access is denied.\r\n");
        EXPECT_LE(report.size(), kFatalReportSize - 1);
        // rfind from position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(report.rfind(kHeader + "          mmm", 0), 0u);
        ASSERT_GE(report.size(), kClosing.size());
        EXPECT_EQ(report.substr(report.size() - kClosing.size()), kClosing);
        if (code != 0) {
            // The leading m shows that a cut message still ends its line before the error line.
            // The code is printed signed: 0x80070005 reads -2147024891.
            std::string error_line = "m\nError number " + std::to_string(static_cast<std::int32_t>(code)) +
                                     " reported\n";
            EXPECT_NE(report.find(error_line), std::string::npos) << report;
        }
    }
}

TEST(FormatText, BoundedCutsButCountsTheWholeText) {
    const std::string text(300, 'x');
    char buffer[256 + 8];
    std::memset(buffer, '#', sizeof buffer);
    // The result is the full length, 300, though only 255 characters and a zero go into the 256
    // bytes.
    EXPECT_EQ(format_text(buffer, 256, "%s", text.c_str()), 300);
    EXPECT_EQ(std::string(buffer), text.substr(0, 255));
    EXPECT_EQ(buffer[256], '#');

    char name[256];
    EXPECT_EQ(format_text(name, sizeof name, "\\\\.\\com%d", 998), 10);
    EXPECT_STREQ(name, "\\\\.\\com998");
}

TEST(FormatText, UnboundedWritesTheWholeText) {
    char buffer[64];
    EXPECT_EQ(format_text(buffer, "%s %d %#x %02x", "port", 7, 0x4000, 5), 16);
    EXPECT_STREQ(buffer, "port 7 0x4000 05");
}

}  // namespace
