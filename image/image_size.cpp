/*
 * Rounds a size up to whole blocks, leaving exact multiples unchanged.
 */
#include "image/image_size.h"

#include "engine/update_job.h"

std::int32_t extended_image_size(std::int32_t image_size)
{
    return ((image_size - 1) / kChunkSize + 1) * kChunkSize;
}
