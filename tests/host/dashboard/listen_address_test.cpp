// Where the dashboard listens: the addresses taken and refused, and the URL the address line gives.
#include <gtest/gtest.h>

#include "dashboard/listen_address.h"

namespace {

struct AddressCase {
    const char* text;
    const char* url;    // nullptr: refused
    const char* error;  // a part of the reason when refused
};

TEST(ListenAddress, TakenAndRefused) {
    const AddressCase cases[] = {
        {"127.0.0.1:8707", "http://127.0.0.1:8707/", nullptr},
        {"0.0.0.0:0", "http://0.0.0.0:0/", nullptr},
        {"[::1]:0", "http://[::1]:0/", nullptr},
        // A zone's % is written %25 in a URL.
        {"[fe80::1%1]:8080", "http://[fe80::1%251]:8080/", nullptr},
        {"", nullptr, "must be ADDRESS:PORT"},
        {":", nullptr, "must be ADDRESS:PORT"},
        {"localhost:8707", nullptr, "must be ADDRESS:PORT"},
        {"127.0.0.1", nullptr, "must be ADDRESS:PORT"},
        {"127.0.0.1:65536", nullptr, "must be ADDRESS:PORT"},
        {"[::1:0", nullptr, "must be ADDRESS:PORT"},
        // An IPv6 socket that only takes IPv6 cannot bind an IPv4-mapped address.
        {"[::ffff:127.0.0.1]:0", nullptr, "give it as IPv4 (a.b.c.d:PORT)"},
        {"[::ffff:10.1.2.3]:8707", nullptr, "give it as IPv4 (a.b.c.d:PORT)"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        ListenAddress address;
        std::string error;
        bool taken = parse_listen_address(c.text, &address, &error);
        EXPECT_EQ(taken, c.url != nullptr) << error;
        if (c.url && taken) {
            EXPECT_EQ(listen_url(address), c.url);
        }
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
