/*
 * Sends state messages as datagrams to the Unix socket that NOTIFY_SOCKET names, the way systemd
 * hears from its services. service_notify_open runs first: it stores the address, opens the socket
 * and works out the watchdog interval. The send and close calls do nothing while the socket is
 * negative, as it is after a failed socket call or an earlier close.
 */
#include "cli/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The bound also keeps the halved milliseconds inside 32 bits: 24 hours give 43200000.
constexpr std::uint64_t kMaxWatchdogUsec = 24ULL * 3600 * 1000 * 1000;

// A whole decimal number, nothing else.
bool read_number(const char* text, std::uint64_t* value) {
    // strtoull alone would skip leading spaces and take a sign, turning "-1" into a huge number,
    // so the first character must be a digit.
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

void service_notify_open(ServiceNotify* notify) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    std::size_t length = socket_name ? std::strlen(socket_name) : 0;
    // A path, or an abstract name written with a leading '@'.
    if (length < 2 || length >= sizeof address.sun_path || (socket_name[0] != '/' && socket_name[0] != '@')) {
        return;
    }
    notify->address.assign(socket_name, length);
    if (notify->address[0] == '@') {
        notify->address[0] = '\0';
    }
    notify->socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify->socket < 0) {
        return;
    }
    std::uint64_t usec = 0;
    std::uint64_t pid = 0;
    const char* watchdog_pid = std::getenv("WATCHDOG_PID");
    bool ours = !watchdog_pid || (read_number(watchdog_pid, &pid) && pid == static_cast<std::uint64_t>(getpid()));
    if (ours && read_number(std::getenv("WATCHDOG_USEC"), &usec) && usec > 0 && usec <= kMaxWatchdogUsec) {
        // Half the interval, in milliseconds: 30000000 gives 15000. Below 2000 microseconds the
        // division gives 0, which is raised to 1.
        notify->watchdog_ms = static_cast<std::uint32_t>(usec / 2000 > 0 ? usec / 2000 : 1);
    }
}

void service_notify_send(const ServiceNotify* notify, const std::string& message) {
    if (notify->socket < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, notify->address.data(), notify->address.size());
    // An abstract name is as long as it is written; a path ends with its '\0'.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify->address.size() +
                                              (notify->address[0] == '\0' ? 0 : 1));
    sendto(notify->socket, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           length);
}

void service_notify_close(ServiceNotify* notify) {
    if (notify->socket >= 0) {
        close(notify->socket);
        notify->socket = -1;
    }
}
