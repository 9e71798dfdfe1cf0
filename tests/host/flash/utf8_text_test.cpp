// valid_utf8: each maximal ill-formed part becomes one U+FFFD (as Python's and browsers'
// decoders replace), valid text is kept byte for byte.
#include <gtest/gtest.h>

#include "flash/utf8_text.h"

namespace {

const std::string R = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* name;
    std::string given;
    std::string made;
};

const Utf8Case kCases[] = {
    {"ascii", "/dev/ttyACM0", "/dev/ttyACM0"},
    {"two_three_and_four_byte_forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"a_stray_byte", "dev\xFF", "dev" + R},
    {"a_lone_continuation_each", "\x80\xBF", R + R},
    {"a_cut_four_byte_form_is_one", "\xF0\x9F\x98", R},
    {"a_cut_form_before_ascii", "\xC3(", R + "("},
    {"a_cut_form_at_the_end", "ab\xE2\x82", "ab" + R},
    {"overlong_two_bytes", "\xC0\xAF", R + R},
    {"overlong_three_bytes", "\xE0\x80\xAF", R + R + R},
    {"a_surrogate", "\xED\xA0\x80", R + R + R},
    {"above_u10ffff", "\xF4\x90\x80\x80", R + R + R + R},
    {"five_byte_form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
    {"nul", std::string("a\0b", 3), "a" + R + "b"},
    {"the_replacement_itself", R, R},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, IllFormedPartsBecomeReplacements) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(valid_utf8(c.given), c.made);
    EXPECT_EQ(valid_utf8(c.made), c.made);
}

INSTANTIATE_TEST_SUITE_P(Flash, Utf8Test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
