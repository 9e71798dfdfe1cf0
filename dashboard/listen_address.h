// Where the dashboard listens: an IPv4 literal or a bracketed IPv6 literal, and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ListenAddress {
    std::string host;     // the literal, without brackets
    bool ipv6 = false;
    std::uint16_t port = 0;  // 0: the system picks a free one
};

// "127.0.0.1:8707", "[::1]:0". False with a one-line reason for anything else (a name, a
// missing or bad port).
bool parse_listen_address(std::string_view text, ListenAddress* address, std::string* error);
// 127.0.0.0/8 and ::1.
bool is_loopback(const ListenAddress& address);
// How a browser is pointed at it.
std::string listen_url(const ListenAddress& address);
