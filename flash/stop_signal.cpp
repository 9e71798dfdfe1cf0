#include "flash/stop_signal.h"

#include <thread>

#include "flash/platform.h"
#include "flash/vxt7_flash.h"

namespace {

std::atomic<StopSignal*> listed[kMaxUpdatesAtOnce]{};
// Cancels and interrupts walking the table now; a signal is freed only when none is.
std::atomic<int> walkers{0};

void raise(StopSignal* stop) noexcept {
    stop->raised.store(true);
    raise_wake(stop->raise_handle);
}

// Raises every listed signal `which` picks. Only atomics and a write: safe in a signal handler.
template <typename Pick>
void raise_listed(Pick which) noexcept {
    walkers.fetch_add(1);
    for (std::atomic<StopSignal*>& entry : listed) {
        StopSignal* stop = entry.load();
        if (stop != nullptr && which(stop)) {
            raise(stop);
        }
    }
    walkers.fetch_sub(1);
}

}  // namespace

bool stop_signal_open(StopSignal* stop, const vxt7::Cancel* cancel, std::string* error) {
    stop->cancel = cancel;
    stop->raised.store(false);
    if (!open_wake(&stop->wait_handle, &stop->raise_handle)) {
        *error = "the system gave no wake-up for the update (out of descriptors?)";
        return false;
    }
    for (int slot = 0; slot < kMaxUpdatesAtOnce; ++slot) {
        StopSignal* empty = nullptr;
        if (listed[slot].compare_exchange_strong(empty, stop)) {
            stop->slot = slot;
            // A cancel set before the signal was listed has walked past it.
            if (cancel != nullptr && cancel->is_set()) {
                stop->raised.store(true);
            }
            return true;
        }
    }
    close_wake(stop->wait_handle, stop->raise_handle);
    stop->wait_handle = stop->raise_handle = -1;
    *error = "more than " + std::to_string(kMaxUpdatesAtOnce) + " updates at once";
    return false;
}

void stop_signal_close(StopSignal* stop) {
    if (stop->slot >= 0) {
        listed[stop->slot].store(nullptr);
        stop->slot = -1;
        while (walkers.load() != 0) {
            std::this_thread::yield();
        }
    }
    if (stop->wait_handle != -1 || stop->raise_handle != -1) {
        close_wake(stop->wait_handle, stop->raise_handle);
        stop->wait_handle = stop->raise_handle = -1;
    }
}

bool stop_requested(const StopSignal* stop) {
    return stop != nullptr && stop->raised.load();
}

namespace vxt7 {

void Cancel::set() noexcept {
    set_.store(true);
    raise_listed([this](const StopSignal* stop) { return stop->cancel == this; });
}

void interrupt_updates() noexcept {
    raise_listed([](const StopSignal*) { return true; });
}

}  // namespace vxt7
