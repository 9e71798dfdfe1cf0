#include <gtest/gtest.h>

#include <cstdint>

#include "image/image_size.h"

struct SizeCase {
    std::int32_t image_size;
    std::int32_t extended_size;
};

TEST(ExtendedImageSize, RoundsUpToWholeBlocks)
{
    const SizeCase cases[] = {
        {0, 16384},  // truncating division: an empty image still gets one block
        {1, 16384},
        {16383, 16384},
        {16384, 16384},
        {16385, 32768},
        {32768, 32768},
        {32769, 49152},
        {823388, 0xCC000},
        {0x7FFF8001, 0x7FFFC000},
        {0x7FFFBFFF, 0x7FFFC000},
        {0x7FFFC000, 0x7FFFC000},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(extended_image_size(c.image_size), c.extended_size) << "image size " << c.image_size;
    }
}
