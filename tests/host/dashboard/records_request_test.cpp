// The history and stats searches as the URL gives them: what is taken, what is a 400.
#include <gtest/gtest.h>

#include "dashboard/records_request.h"

namespace {

struct SearchCase {
    const char* path;
    const char* query;
    bool accepted;
    const char* serial;
    const char* firmware_prefix;
    const char* by;
};

TEST(RecordsRequest, SearchesAndTheirRefusals) {
    const SearchCase cases[] = {
        {"/api/history", "", true, "", "", "firmware"},
        {"/api/history", "serial=A1", true, "A1", "", "firmware"},
        {"/api/history", "serial=A%2F1+x", true, "A/1 x", "", "firmware"},
        {"/api/history", "serial=%3Cimg%20src%3Dx%3E", true, "<img src=x>", "", "firmware"},
        {"/api/history", "firmware=ABCDEF01", true, "", "abcdef01", "firmware"},
        {"/api/history", "firmware=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true, "",
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "firmware"},
        {"/api/stats", "by=station&firmware=abcdef01", true, "", "abcdef01", "station"},
        {"/api/stats", "serial=S9&by=day", true, "S9", "", "day"},
        // Refused: a prefix too short or long or not hex, both searches, unknown or repeated
        // parameters, a broken escape, an empty serial, a grouping that is not one.
        {"/api/history", "firmware=abcdef0", false, "", "", ""},
        {"/api/history", "firmware=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false, "",
         "", ""},
        {"/api/history", "firmware=abcdefgh", false, "", "", ""},
        {"/api/history", "firmware=abcdef01%00", false, "", "", ""},
        {"/api/history", "serial=A1&firmware=abcdef01", false, "", "", ""},
        {"/api/history", "serial=A1&serial=B2", false, "", "", ""},
        {"/api/history", "port=/dev/ttyACM0", false, "", "", ""},
        {"/api/history", "by=station", false, "", "", ""},
        {"/api/history", "serial=A%2", false, "", "", ""},
        {"/api/history", "serial=A%zz", false, "", "", ""},
        {"/api/history", "serial=", false, "", "", ""},
        {"/api/stats", "by=port", false, "", "", ""},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + c.query);
        RecordsRequest request;
        request.serial = "untouched";
        std::string error;
        bool accepted = parse_records_request(c.path, c.query, &request, &error);
        EXPECT_EQ(accepted, c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(request.serial, c.serial);
            EXPECT_EQ(request.firmware_prefix, c.firmware_prefix);
            EXPECT_EQ(request.by, c.by);
            EXPECT_EQ(request.kind == RecordsRequest::Kind::Stats, std::string(c.path) == "/api/stats");
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(request.serial, "untouched");
        }
    }
    std::string error;
    RecordsRequest request;
    EXPECT_TRUE(parse_records_request("/api/history", "serial=" + std::string(kMaxSerial, 'x'), &request, &error));
    EXPECT_FALSE(parse_records_request("/api/history", "serial=" + std::string(kMaxSerial + 1, 'x'), &request, &error));
}

}  // namespace
