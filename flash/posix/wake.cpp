// A stop signal's wake-up on POSIX: a pipe whose read end a poll on the line watches. It is
// written once and never read: the update it belongs to ends, and the pipe with it.
#include <fcntl.h>
#include <unistd.h>

#include "flash/platform.h"

bool open_wake(std::intptr_t* wait_handle, std::intptr_t* raise_handle) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    *wait_handle = ends[0];
    *raise_handle = ends[1];
    return true;
}

void raise_wake(std::intptr_t raise_handle) noexcept {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(static_cast<int>(raise_handle), &byte, 1);
}

void close_wake(std::intptr_t wait_handle, std::intptr_t raise_handle) {
    close(static_cast<int>(wait_handle));
    close(static_cast<int>(raise_handle));
}
