/*
 * Decides from the bytes received so far whether a request head is complete, too large, malformed
 * or still arriving. No state is kept between calls, so judge_head needs all the bytes from the
 * start of the request each time. Size limits are tested on the raw bytes first, and Beast's
 * parser runs only once the blank line has arrived. The caller's head is filled in only for a
 * complete verdict.
 */
#include "dashboard/request_head.h"

#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Beast's parser with the head's bounds; a body is never read.
class HeadParser : public http::basic_parser<true> {
public:
    std::string method;
    std::string target;
    std::size_t fields = 0;
    bool field_too_large = false;

private:
    void on_request_impl(http::verb, string_view method_text, string_view target_text, int,
                         error_code&) override {
        // Copied, because the views are valid only during the callback.
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
    }
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = http::error::bad_version; }
    void on_field_impl(http::field, string_view, string_view, error_code& ec) override {
        // Exactly kMaxHeaders fields pass; the next one stops the parser. The flag lets judge_head
        // tell this apart from a malformed head.
        if (++fields > kMaxHeaders) {
            field_too_large = true;
            ec = http::error::header_limit;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

// The header lines as the client sent them, blanks and all (the parser trims them), the one
// still arriving too.
bool header_line_too_long(std::string_view received, std::size_t first_line_end) {
    // first_line_end is the position of the request line's CR, so adding 2 starts at the first
    // header line.
    for (std::size_t start = first_line_end + 2; start < received.size();) {
        std::size_t end = received.find("\r\n", start);
        // An unfinished line is measured up to the end of the data, so an overlong one is refused
        // before its end arrives.
        std::size_t length = (end == std::string_view::npos ? received.size() : end) - start;
        if (length > kMaxHeaderLine) {
            return true;
        }
        // An empty line ends the head, and the body bytes after it must not be measured as
        // headers.
        if (end == std::string_view::npos || length == 0) {
            return false;
        }
        start = end + 2;
    }
    return false;
}

}  // namespace

HeadVerdict judge_head(std::string_view received, RequestHead* head) {
    std::size_t line_end = received.find("\r\n");
    // While the line has no end yet, everything received counts as part of it.
    if ((line_end == std::string_view::npos ? received.size() : line_end) > kMaxRequestLine) {
        return HeadVerdict::UriTooLong;
    }
    if (line_end != std::string_view::npos && header_line_too_long(received, line_end)) {
        return HeadVerdict::HeadersTooLarge;
    }
    std::size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The 4 bytes are the CRLFCRLF that closes the head. If the largest head would already
        // have ended within these bytes, waiting for more cannot help.
        return received.size() >= kMaxHead + 4 ? HeadVerdict::HeadersTooLarge : HeadVerdict::NeedMore;
    }
    std::size_t length = end + 4;
    // Still needed when the end was found, since one large read can bring an oversized head
    // together with its blank line.
    if (length > kMaxHead + 4) {
        return HeadVerdict::HeadersTooLarge;
    }
    HeadParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 4));
    parser.eager(false);
    // The body is never read: its announced length must not make a 400. (Not boost::none: 1.74
    // compares a length with an empty limit as over it.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // Only the head is passed on, so body bytes already received do not reach the parser.
    parser.put(boost::asio::const_buffer(received.data(), length), ec);
    // Must come before the general error test, which would turn the header limit's error into a
    // BadRequest.
    if (parser.field_too_large) {
        return HeadVerdict::HeadersTooLarge;
    }
    // need_more alone is no failure, because the body was left out on purpose; is_header_done
    // decides.
    if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
        return HeadVerdict::BadRequest;
    }
    head->method = parser.method;
    head->target = parser.target;
    head->length = length;
    return HeadVerdict::Complete;
}
