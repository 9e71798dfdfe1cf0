// Windows has no service manager that listens for these: a station there runs from the Task
// Scheduler, which is told nothing.
#include "cli/service_notify.h"

void service_notify_open(ServiceNotify*) {}
void service_notify_send(const ServiceNotify*, const std::string&) {}
void service_notify_close(ServiceNotify*) {}
