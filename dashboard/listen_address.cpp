/*
 * Turns a listen address typed as text into a host literal and a port, and turns the result back
 * into a URL. Parsing tells the two address families apart by a leading bracket, lets Asio check
 * the literal, and writes the caller's struct only once every part has passed. The other two
 * functions work on such a parsed struct, whose host has lost its brackets.
 */
#include "dashboard/listen_address.h"

#include <boost/asio/ip/address.hpp>

namespace {

const char* const kForm = kListenAddressForm;

bool parse_port(std::string_view text, std::uint16_t* port) {
    // At most five digits keep the sum under 100000, so it cannot overflow before the range check.
    // Leading zeros pass: 00080 is 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool parse_listen_address(std::string_view text, ListenAddress* address, std::string* error) {
    ListenAddress parsed;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        // A colon must follow the bracket at once. For [::1]:0 close is 4, so the host is ::1 and
        // the port text is 0.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = kForm;
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        parsed.ipv6 = true;
    } else {
        // Splitting at the last colon leaves any earlier ones in the host, where the IPv4 parser
        // refuses them.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *error = kForm;
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    boost::system::error_code ec;
    if (parsed.ipv6) {
        boost::asio::ip::address_v6 ip = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (!ec && ip.is_v4_mapped()) {
            *error = "[" + std::string(host) + "] is an IPv4 address: give it as IPv4 (a.b.c.d:PORT)";
            return false;
        }
    } else {
        boost::asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec || host.empty() || !parse_port(port, &parsed.port)) {
        *error = kForm;
        return false;
    }
    parsed.host = std::string(host);
    *address = parsed;
    return true;
}

bool is_loopback(const ListenAddress& address) {
    boost::system::error_code ec;
    boost::asio::ip::address ip = boost::asio::ip::make_address(address.host, ec);
    return !ec && ip.is_loopback();
}

std::string listen_url(const ListenAddress& address) {
    std::string host = address.host;
    // The host fe80::1%2 becomes fe80::1%252 in the URL.
    if (std::size_t zone = host.find('%'); zone != std::string::npos) {
        host.replace(zone, 1, "%25");
    }
    if (address.ipv6) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(address.port) + "/";
}
