// A request's head, judged while it arrives: its line and headers bounded before anything
// else is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kMaxRequestLine = 8 * 1024;
constexpr std::size_t kMaxHeaderLine = 8 * 1024;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHead = 16 * 1024;

enum class HeadVerdict {
    NeedMore,         // no whole head yet, and nothing over a bound
    Complete,         // method and target are set
    BadRequest,       // 400
    UriTooLong,       // 414: the request line is over its bound
    HeadersTooLarge,  // 431: a header, their number or the whole head is over its bound
};

struct RequestHead {
    std::string method;
    std::string target;
    std::size_t length = 0;  // bytes of the head, with its blank line
};

// Looks at the bytes received so far (never more than kMaxHead + 4 of them are needed).
HeadVerdict judge_head(std::string_view received, RequestHead* head);
