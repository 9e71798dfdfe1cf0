/*
 * Opens a port in a loop: look for a holder, try to open when none is found, otherwise pause and
 * look again. Opened and Failed end the loop at once, while a port that turns out to be held joins
 * the same waiting path as a holder seen beforehand. Each waiting round tests for an interrupt
 * before the time limit, and a limit of 0 waits on.
 */
#include "cli/port_wait.h"

#include <optional>

#include "cli/console.h"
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
    std::uint32_t wait_seconds = run->settings->wait_seconds;
    std::uint32_t started = tick_count();
    bool said = false;
    for (;;) {
        std::optional<PortHolder> holder = find_port_holder(path);
        if (!holder) {
            LineOpenResult opened = open_line(path, kBaudRate, &run->line.port, error);
            if (opened == LineOpenResult::Opened) {
                return PortWait::Opened;
            }
            if (opened == LineOpenResult::Failed) {
                return PortWait::Failed;
            }
            holder = find_port_holder(path);  // held by one we may not see, or one that came meanwhile
        }
        std::string who = holder_name(holder);
        if (!said) {
            console_note(run->console, run->console_slot, "waiting for " + who + " to release " + path);
            said = true;
        }
        if (interrupt_requested()) {
            *error = "interrupted while waiting for " + who + " to release " + path + ": the device was not changed";
            return PortWait::Interrupted;
        }
        // Tested once a round: with 60 seconds the limit is 60000 ms, and Held can come about one
        // pause of 200 ms late.
        if (wait_seconds != 0 && tick_count() - started >= wait_seconds * 1000) {
            *error = who + " still holds " + path + " after " + std::to_string(wait_seconds) +
                     " s: close it and run again";
            return PortWait::Held;
        }
        wait_for_interrupt(kLookAgainMs);
    }
}
