/*
 * Sleeps for the given milliseconds; after a signal it sleeps on for the time left.
 */
#include <cerrno>
#include <ctime>

#include "engine/seam.h"

void pause_ms(std::uint32_t milliseconds) {
    struct timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
