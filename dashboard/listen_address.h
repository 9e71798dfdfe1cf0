// Where the dashboard listens: an IPv4 literal or a bracketed IPv6 literal, and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What a bad value is told, by the option's check too.
inline constexpr const char kListenAddressForm[] =
    "must be ADDRESS:PORT with an IPv4 or [IPv6] literal (127.0.0.1:8707, [::1]:0)";

struct ListenAddress {
    std::string host;     // the literal, without brackets
    bool ipv6 = false;
    std::uint16_t port = 0;  // 0: the system picks a free one
};

// "127.0.0.1:8707", "[::1]:0", "[fe80::1%2]:0". False with a one-line reason for anything else
// (a name, a missing or bad port, an IPv4-mapped IPv6 address, which an IPv6-only socket cannot bind).
bool parse_listen_address(std::string_view text, ListenAddress* address, std::string* error);
// 127.0.0.0/8 and ::1.
bool is_loopback(const ListenAddress& address);
// How a browser is pointed at it (a zone's % written %25).
std::string listen_url(const ListenAddress& address);
