// The Windows side's port names, patterns and USB identities, which Wine's ports cannot show
// end to end (Wine gives no USB identity).
#include <gtest/gtest.h>

#include <algorithm>

#include "flash/win32/port_name.h"
#include "flash/win32/usb_instance_id.h"

namespace {

// Each row is one spelling of a port, and both functions have to agree on it. "\\.\com12" must
// come out as COM12 and not gain a second "\\.\" in the device path, while a bare com12 must gain
// exactly one.
TEST(PortNames, EveryFormNamesOnePort) {
    struct Case {
        const char* given;
        const char* identity;
    };
    const Case cases[] = {{"COM5", "COM5"}, {"com12", "COM12"}, {"\\\\.\\com12", "COM12"}, {"\\\\.\\COM7", "COM7"}};
    for (const Case& c : cases) {
        EXPECT_EQ(port_identity(c.given), c.identity) << c.given;
        EXPECT_EQ(device_path_of(c.given), std::string("\\\\.\\") + c.identity) << c.given;
    }
    EXPECT_TRUE(is_port_pattern("COM*"));
    EXPECT_TRUE(is_port_pattern("COM1?"));
    // The device prefix holds a dot, a backslash and no wildcard, so a full device path must count
    // as one port and not as a pattern.
    EXPECT_FALSE(is_port_pattern("\\\\.\\COM5"));
}

TEST(PortNames, Wildcards) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A "?" stands for exactly one character: "COM1?" refuses both COM1 and COM123. A "*" stands
    // for any run, the empty one included, and the matcher has to try later positions: in "C*M*2"
    // against COM1C2 the last star takes "1C". A pattern without wildcards must cover the whole
    // name, so COM5 does not match COM50.
    const Case cases[] = {
        {"COM*", "COM5", true},     {"com*", "COM12", true},    {"COM1?", "COM12", true},
        {"COM1?", "COM1", false},   {"COM1?", "COM123", false}, {"COM?", "COM", false},
        {"COM*5", "COM125", true},  {"COM*5", "COM126", false}, {"*1*", "COM10", true},
        {"COM5", "COM50", false},   {"COM5", "com5", true},     {"*", "", true},
        {"C*M*2", "COM1C2", true},  {"C*M*2", "COM1C3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

TEST(PortNames, SortedByNumber) {
    // Plain string order would put COM10 and COM100 before COM2, so the names only come out right
    // when the digits are compared as a number.
    std::vector<std::string> names = {"COM10", "COM3", "COM1", "COM2", "COM100"};
    std::sort(names.begin(), names.end(), port_name_less);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM10", "COM100"}));
}

TEST(UsbInstanceId, Identities) {
    struct Case {
        const char* instance_id;
        bool usb;
        const char* vid;
        const char* pid;
        const char* serial;
    };
    // The expected vid and pid are in lower case whatever the input used (1A86 gives 1a86), but
    // the serial keeps its case. Rows marked false cover other buses, ids cut short and a digit
    // that is not hexadecimal (04G3).
    const Case cases[] = {
        {"USB\\VID_0483&PID_5740\\205E3072594D", true, "0483", "5740", "205E3072594D"},
        {"usb\\vid_1A86&pid_7523\\abc", true, "1a86", "7523", "abc"},
        // Made up by Windows: a device without a serial number, one interface of a composite device.
        {"USB\\VID_1A86&PID_7523\\5&2A1B3C4D&0&2", true, "1a86", "7523", ""},
        {"USB\\VID_0483&PID_5740&MI_00\\6&1234ABCD&0&0000", true, "0483", "5740", ""},
        {"USB\\VID_0483&PID_5740", true, "0483", "5740", ""},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, "", "", ""},
        {"ACPI\\PNP0501\\1", false, "", "", ""},
        {"USB\\VID_04", false, "", "", ""},
        {"USB\\VID_04G3&PID_5740\\1", false, "", "", ""},
        {"USB\\VID_0483&PID_57", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        std::optional<UsbIdentity> identity = usb_identity_in(c.instance_id, "USB Serial Device");
        // Stops the test at the first wrong row. Rows that are not USB end here, so their empty
        // vid, pid and serial are never compared.
        ASSERT_EQ(identity.has_value(), c.usb) << c.instance_id;
        if (identity) {
            EXPECT_EQ(identity->vid, c.vid) << c.instance_id;
            EXPECT_EQ(identity->pid, c.pid) << c.instance_id;
            EXPECT_EQ(identity->serial, c.serial) << c.instance_id;
            EXPECT_EQ(identity->product, "USB Serial Device");
        }
    }
}

}  // namespace
