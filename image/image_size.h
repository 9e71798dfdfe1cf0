// The image is sent in whole blocks, so its buffer is rounded up to them.
#pragma once

#include <cstdint>

// The smallest multiple of kChunkSize not below image_size; 0 gives one block.
// Signed 32-bit with truncating division; exact for 0 .. 0x7FFFC000.
std::int32_t extended_image_size(std::int32_t image_size);
