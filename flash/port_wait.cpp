#include "flash/port_wait.h"

#include <optional>

#include "engine/seam.h"

namespace {

// Often enough that the update starts soon after the holder lets go; the look at /proc
// costs a few milliseconds.
constexpr std::uint32_t kLookAgainMs = 200;

std::string holder_name(const std::optional<PortHolder>& holder) {
    return holder ? holder->program + " (pid " + std::to_string(holder->pid) + ")" : "another program";
}

}  // namespace

PortWait open_when_free(DeviceRun* run, std::string* error) {
    const std::string& path = run->port_path;
    std::uint32_t wait_ms = run->options->wait_ms;
    std::uint32_t started = tick_count();
    bool said = false;
    // Before the lock and the holders: every process has /dev/null open.
    if (is_non_tty_device(path)) {
        *error = path + " is not a serial port";
        return PortWait::Failed;
    }
    for (;;) {
        std::optional<PortHolder> holder = find_port_holder(path);
        if (!holder) {
            LineOpenResult opened = open_line(path, kBaudRate, &run->line.port, error);
            if (opened == LineOpenResult::Opened) {
                return PortWait::Opened;
            }
            if (opened == LineOpenResult::Missing) {
                run->hint = vxt7::Hint::ListPorts;
            }
            if (opened == LineOpenResult::Missing || opened == LineOpenResult::Failed) {
                return PortWait::Failed;
            }
            holder = find_port_holder(path);  // held by one we may not see, or one that came meanwhile
        }
        std::string who = holder_name(holder);
        if (!said) {
            vxt7::Event event;
            event.kind = vxt7::EventKind::Held;
            event.text = "waiting for " + who + " to release " + path;
            post_event(run, event);
            // The time in the caller's callback does not count against the wait.
            started += deliver_events(run);
            said = true;
        }
        if (stop_requested(&run->stop)) {
            *error = "interrupted while waiting for " + who + " to release " + path + ": the device was not changed";
            return PortWait::Interrupted;
        }
        if (wait_ms != 0 && tick_count() - started >= wait_ms) {
            *error = who + " still holds " + path + " after " + std::to_string((wait_ms + 999) / 1000) +
                     " s: close it and run again";
            return PortWait::Held;
        }
        wait_for_line(&run->line.port, kLookAgainMs);  // the port is not open: the stop ends it
    }
}
