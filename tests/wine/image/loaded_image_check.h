// Shared by the tests that run load_image on their own embedded firmware.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/update_job.h"

inline std::string read_whole_file(const char* path)
{
    std::string bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return bytes;
    }
    char chunk[65536];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, count);
    }
    std::fclose(file);
    return bytes;
}

// The job holds the file's bytes at the start of a buffer of extended_size bytes,
// zeros after them, and the flash base.
inline void expect_loaded_image(const UpdateJob& job, const std::string& firmware, std::int32_t extended_size)
{
    ASSERT_NE(job.image_buffer, nullptr);
    ASSERT_EQ(job.extended_size, extended_size);
    EXPECT_EQ(job.flash_base, 0x08008000u);
    ASSERT_LE(firmware.size(), static_cast<std::size_t>(extended_size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(job.image_buffer), firmware.size()), firmware);
    std::size_t nonzero_tail = 0;
    for (std::size_t i = firmware.size(); i < static_cast<std::size_t>(extended_size); ++i) {
        nonzero_tail += job.image_buffer[i] != 0;
    }
    EXPECT_EQ(nonzero_tail, 0u) << "bytes past the image must be zero";
}
