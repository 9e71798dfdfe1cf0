// SIGINT, SIGTERM and SIGHUP on POSIX: they set the run's cancel token, which ends every
// update, and wake the thread that waits for them. SIGHUP (a closed terminal or SSH session)
// ends the run as Ctrl+C does, so the records are written and the locks removed; it is no
// reload. A SIGHUP ignored at start (nohup) stays ignored.
#include "cli/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> requested{false};
int wake_pipe[2] = {-1, -1};
vxt7::Cancel cancel;

void on_signal(int) {
    requested.store(true);
    cancel.set();
    char byte = 1;
    // Never read: the run ends after an interrupt, so the pipe may stay readable.
    [[maybe_unused]] ssize_t ignored = write(wake_pipe[1], &byte, 1);
}

}  // namespace

void install_interrupt_handlers() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &action, nullptr);
    }
    // A closed pipe or terminal must end a write with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupt_requested() {
    return requested.load();
}

const vxt7::Cancel* interrupt_cancel() {
    return &cancel;
}

void wait_for_interrupt(std::uint32_t milliseconds) {
    struct pollfd wake = {wake_pipe[0], POLLIN, 0};
    poll(&wake, wake_pipe[0] >= 0 ? 1 : 0, static_cast<int>(milliseconds));
}
