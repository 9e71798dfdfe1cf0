// This executable carries a 16385-byte image: one byte more than a block.
#include <gtest/gtest.h>

#include <windows.h>

#include "image/load_image.h"
#include "loaded_image_check.h"

TEST(ImageLoad, OneByteOverABlockTakesTwoBlocks)
{
    std::string firmware = read_whole_file(FIRMWARE_FILE);
    ASSERT_EQ(firmware.size(), 16385u);
    ASSERT_NE(firmware[16384], 0) << "the demo image has no zero bytes, so its end is visible";

    UpdateJob job{};
    load_image(&job, GetModuleHandleA(nullptr));
    // 16385 bytes need a second block for their last byte, so the size is 2 * 16384 = 32768.
    expect_loaded_image(job, firmware, 32768);
    // The edges: the image's last byte, the first padding byte after it, and the buffer's last
    // byte.
    EXPECT_EQ(job.image_buffer[16384], static_cast<std::uint8_t>(firmware[16384]));
    EXPECT_EQ(job.image_buffer[16385], 0);
    EXPECT_EQ(job.image_buffer[32767], 0);
}
