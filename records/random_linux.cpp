/*
 * Fills a buffer from the kernel's random source, looping because getrandom may return fewer bytes
 * than asked for or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "records/uuid_v7.h"

bool system_random_bytes(std::uint8_t* bytes, std::size_t count, std::string* error) {
    std::size_t have = 0;
    while (have < count) {
        ssize_t got = getrandom(bytes + have, count - have, 0);
        if (got < 0) {
            // Nothing was written, so the same request is made again.
            if (errno == EINTR) {
                continue;
            }
            *error = std::string("no random bytes for a record id: ") + std::strerror(errno);
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}
