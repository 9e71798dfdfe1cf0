// A watch run as a systemd service (Type=notify) tells its manager how it is doing, as
// sd_notify(3) describes: one datagram per message to the AF_UNIX socket in $NOTIFY_SOCKET.
// Outside such a service nothing is opened and nothing is sent.
#pragma once

#include <cstdint>
#include <string>

struct ServiceNotify {
    int socket = -1;                // -1: no manager to tell
    std::string address;            // the socket's path; a leading '\0' for an abstract name
    std::uint32_t watchdog_ms = 0;  // how often to send WATCHDOG=1 (half the manager's limit); 0: never
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
void service_notify_open(ServiceNotify* notify);
// Sends `message` ("READY=1", "STATUS=...", lines joined by '\n'); a manager that is gone is ignored.
void service_notify_send(const ServiceNotify* notify, const std::string& message);
void service_notify_close(ServiceNotify* notify);
