// How far the client's machine has acknowledged what was written to a TCP socket. The server's
// own queue says nothing of a client that stops reading: its kernel still acknowledges what fits
// its receive buffer, and only the bytes past that stay unacknowledged.
#pragma once

#include <cstdint>

struct SendProgress {
    std::uint64_t acknowledged = 0;  // bytes the peer has acknowledged since the connection began
    std::uint64_t handed = 0;        // bytes handed to the kernel: those, and those still queued in it
};

// False when the socket cannot say (not TCP, or closed).
bool send_progress(int fd, SendProgress* progress);
