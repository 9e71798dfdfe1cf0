#include "dashboard/send_progress.h"

#include <cstddef>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// The kernel's own struct: glibc's copy in <netinet/tcp.h> lacks the byte counters.
#include <linux/sockios.h>
#include <linux/tcp.h>

bool send_progress(int fd, SendProgress* progress) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return false;
    }
    int queued = 0;  // written, not yet acknowledged: sent or not
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return false;
    }
    progress->acknowledged = info.tcpi_bytes_acked;
    progress->handed = info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
    return true;
}
