// A request's head against its bounds: each verdict from the bytes received so far.
#include <gtest/gtest.h>

#include "dashboard/request_head.h"

namespace {

std::string headers(std::size_t count, std::size_t value_length) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "X-" + std::to_string(i) + ": " + std::string(value_length, 'v') + "\r\n";
    }
    return text;
}

std::string get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

struct HeadCase {
    const char* name;
    std::string bytes;
    HeadVerdict verdict;
};

TEST(RequestHead, VerdictsAgainstTheBounds) {
    // "GET " + target + " HTTP/1.1" is 13 bytes besides the target.
    const std::string longest_target = "/" + std::string(kMaxRequestLine - 14, 'a');
    const HeadCase cases[] = {
        {"a plain GET", get("/api/status?x=1"), HeadVerdict::Complete},
        {"HEAD", "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Complete},
        {"POST with a body never read", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", HeadVerdict::Complete},
        {"half a head", "GET / HTTP/1.1\r\nHost:", HeadVerdict::NeedMore},
        {"the longest request line", get(longest_target), HeadVerdict::Complete},
        {"one byte over it", get(longest_target + "a"), HeadVerdict::UriTooLong},
        // Refused as soon as the bound is passed, without waiting for the line's end.
        {"a long line still arriving", "GET /" + std::string(kMaxRequestLine, 'a'), HeadVerdict::UriTooLong},
        {"64 headers", get("/", headers(kMaxHeaders - 1, 10)), HeadVerdict::Complete},
        {"65 headers", get("/", headers(kMaxHeaders, 10)), HeadVerdict::HeadersTooLarge},
        {"a header of 8 KiB", get("/", "X: " + std::string(kMaxHeaderLine - 3, 'v') + "\r\n"), HeadVerdict::Complete},
        {"a header over 8 KiB", get("/", "X: " + std::string(kMaxHeaderLine - 2, 'v') + "\r\n"),
         HeadVerdict::HeadersTooLarge},
        // The bound is on the line as sent: blanks the parser trims count too.
        {"a raw line of 8 KiB with blanks", get("/", "X: " + std::string(kMaxHeaderLine - 4, ' ') + "v\r\n"),
         HeadVerdict::Complete},
        {"a header padded with 9,000 blanks", get("/", "X: " + std::string(9000, ' ') + "v\r\n"),
         HeadVerdict::HeadersTooLarge},
        {"a header with 9,000 trailing blanks", get("/", "X: v" + std::string(9000, ' ') + "\r\n"),
         HeadVerdict::HeadersTooLarge},
        {"a padded header still arriving", "GET / HTTP/1.1\r\nX: " + std::string(9000, ' '),
         HeadVerdict::HeadersTooLarge},
        {"a head over 16 KiB", get("/", headers(3, 6000)), HeadVerdict::HeadersTooLarge},
        {"a head over 16 KiB still arriving", "GET / HTTP/1.1\r\n" + headers(4, 6000), HeadVerdict::HeadersTooLarge},
        {"not HTTP", "hello there\r\n\r\n", HeadVerdict::BadRequest},
        {"a response, not a request", "HTTP/1.1 200 OK\r\n\r\n", HeadVerdict::BadRequest},
        {"a bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", HeadVerdict::BadRequest},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead head;
        // No more than the server ever holds.
        std::string_view seen(c.bytes.data(), std::min(c.bytes.size(), kMaxHead + 4));
        EXPECT_EQ(judge_head(seen, &head), c.verdict);
    }
}

TEST(RequestHead, MethodTargetAndLength) {
    RequestHead head;
    std::string bytes = "POST /metrics?a=b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_EQ(judge_head(bytes, &head), HeadVerdict::Complete);
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/metrics?a=b");
    EXPECT_EQ(head.length, bytes.size() - 3);
}

}  // namespace
