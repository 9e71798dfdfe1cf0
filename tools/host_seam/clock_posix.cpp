/*
 * Reads the monotonic clock as milliseconds cut to 32 bits, so the count starts over after about
 * 49.7 days.
 */
#include <ctime>

#include "engine/seam.h"

std::uint32_t tick_count() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<std::uint32_t>(ms);  // wraps like the Windows tick counter
}
