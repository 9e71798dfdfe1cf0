// Standard error, the people's stream, shared by every device of a run. On a terminal each
// device has one progress line, redrawn together at most ten times a second; elsewhere
// (CI logs, pipes) plain lines, each device's prefixed with its name when there are several.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/system.h"

struct ConsoleSlot {
    std::string name;
    std::string phase;
    std::uint32_t phase_started = 0;  // tick_count()
    std::uint32_t blocks_done = 0;
    std::uint32_t blocks_total = 0;
    std::uint32_t tenths_reported = 0;
    bool finished = false;
    std::string result;  // the closing line, once finished
};

struct Console {
    std::mutex lock;
    ConsoleKind kind = ConsoleKind::Plain;
    bool quiet = false;
    bool several = false;         // prefix lines with the device's name
    std::vector<ConsoleSlot> slots;
    std::size_t drawn_lines = 0;  // progress lines on screen below the last message
    std::size_t drawn_width = 0;  // characters of the one line a carriage-return console shows
    std::uint32_t last_draw = 0;
    bool dirty = false;
};

// The kind of standard error decides the style; `quiet` keeps only the results of failed
// devices and errors.
void console_start(Console* console, bool quiet, bool several);
// A new device's slot; returns its index.
int console_add(Console* console, const std::string& name);

void console_phase(Console* console, int slot, const char* phase, std::uint32_t blocks_total);
void console_blocks(Console* console, int slot, std::uint32_t blocks_done);
// A line of its own for the device ("power-cycle the device now").
void console_note(Console* console, int slot, const std::string& text);
// The device's closing line; `failed` lines are shown even when quiet.
void console_finish(Console* console, int slot, const std::string& text, bool failed);
// A line that belongs to no device (the watch's totals, errors).
void console_say(Console* console, const std::string& text);
// On a terminal: redraws the progress lines if they changed and the last draw is
// 100 ms old. Called by the thread that waits for the devices.
void console_tick(Console* console);
// Draws the last state and leaves the cursor below it.
void console_stop(Console* console);
