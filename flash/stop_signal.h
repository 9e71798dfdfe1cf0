// What ends one update's waits early: the cancel token it was given, or interrupt_updates().
// Each update under way has one, listed in a process-wide table that a cancel or an interrupt
// walks; its wake-up is its own, so a stop never outlives the update it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vxt7 {
class Cancel;
}

struct StopSignal {
    std::atomic<bool> raised{false};
    const vxt7::Cancel* cancel = nullptr;
    std::intptr_t wait_handle = -1;   // POSIX: the read end of a pipe; Windows: an event
    std::intptr_t raise_handle = -1;  // POSIX: its write end; Windows: the same event
    int slot = -1;                    // in the table; -1 when not listed
};

// Updates under way at once, at most: far beyond the serial ports of any station.
constexpr int kMaxUpdatesAtOnce = 1024;

// Makes the wake-up and lists the signal. False with a message in *error (no wake-up from the
// system, or the table full); nothing is then listed.
bool stop_signal_open(StopSignal* stop, const vxt7::Cancel* cancel, std::string* error);
// Takes it off the table and waits out a cancel or interrupt that is walking it, then frees
// the wake-up.
void stop_signal_close(StopSignal* stop);
bool stop_requested(const StopSignal* stop);
