/*
 * Shows the progress of one or more devices on stderr, with a slot per device that console_add
 * creates and the other calls address by index. On a terminal or a carriage-return console,
 * changes mostly just set dirty, and console_tick redraws at most every 100 ms; a plain output
 * gets a whole line per phase and per tenth instead. Lines that stay go through print_line, which
 * takes the progress away and puts it back below them. console_start comes first and takes no
 * lock; the other public functions hold console->lock, and the helpers expect it to be held.
 */
#include "cli/console.h"

#include <algorithm>
#include <cstdio>

#include "engine/seam.h"

namespace {

constexpr std::uint32_t kRedrawMs = 100;
constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kBlockKiB = static_cast<std::uint32_t>(kChunkSize) / kKiB;
constexpr std::uint32_t kTenths = 10;
constexpr std::size_t kOneLineWidth = 79;  // a carriage-return console's line, all devices on it

std::string prefix(const Console* console, const ConsoleSlot& slot) {
    return console->several ? slot.name + ": " : std::string();
}

// A finished slot gives its result, a phase without a block count just its name, and the rest a
// percentage with the amount done.
std::string progress_text(const Console* console, const ConsoleSlot& slot) {
    if (slot.finished) {
        return slot.result;
    }
    char text[160];
    // This test also protects the division by blocks_total below.
    if (slot.blocks_total == 0) {
        std::snprintf(text, sizeof text, "%s...", slot.phase.c_str());
        return prefix(console, slot) + text;
    }
    double seconds = static_cast<double>(tick_count() - slot.phase_started) / 1000.0;
    std::uint32_t done_kib = slot.blocks_done * kBlockKiB;
    std::uint32_t total_kib = slot.blocks_total * kBlockKiB;
    double rate = seconds > 0 ? done_kib / seconds : 0;
    std::uint32_t percent = slot.blocks_done * 100 / slot.blocks_total;
    // Before the first block there is no rate, and the time left would divide by zero.
    if (slot.blocks_done == 0 || rate <= 0) {
        std::snprintf(text, sizeof text, "%s %3u%%  %u of %u KiB", slot.phase.c_str(), percent, done_kib, total_kib);
    } else {
        // 800 of 2000 KiB in 10 s is 80 KiB/s, so 1200 / 80 = 15 and the text ends "0:15 left".
        // The 0.5 rounds to the nearest second.
        unsigned left = static_cast<unsigned>((total_kib - done_kib) / rate + 0.5);
        std::snprintf(text, sizeof text, "%s %3u%%  %u of %u KiB  %.1f KiB/s  %u:%02u left", slot.phase.c_str(),
                      percent, done_kib, total_kib, rate, left / 60, left % 60);
    }
    return prefix(console, slot) + text;
}

// Terminal: moves up over the progress lines and clears them.
void erase_progress(Console* console) {
    if (console->kind == ConsoleKind::CarriageReturn) {
        if (console->drawn_width > 0) {
            // Blanks exactly as many columns as draw_progress last wrote, then returns to the
            // start of the line.
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(console->drawn_width), "");
        }
        console->drawn_width = 0;
        return;
    }
    // The cursor stands at the end of the last progress line, so three lines need two steps up.
    // One line needs none, and terminals take a count of 0 as 1.
    if (console->drawn_lines > 1) {
        std::fprintf(stderr, "\r\033[%uA", static_cast<unsigned>(console->drawn_lines - 1));
    }
    if (console->drawn_lines > 0) {
        std::fputs("\r\033[J", stderr);
    }
    // With the count at zero a second erase does nothing, so lines that stay are not wiped.
    console->drawn_lines = 0;
}

// Expects the old progress to be erased already; it writes from where the cursor stands.
void draw_progress(Console* console) {
    if (console->kind == ConsoleKind::CarriageReturn) {
        std::string line;
        for (const ConsoleSlot& slot : console->slots) {
            if (!slot.finished) {
                line += (line.empty() ? "" : " | ") + progress_text(console, slot);
            }
        }
        // Kept below 80 columns: a line that wraps could not be cleared with a carriage return.
        line.resize(std::min(line.size(), kOneLineWidth));
        std::fputs(line.c_str(), stderr);
        console->drawn_width = line.size();
        console->last_draw = tick_count();
        console->dirty = false;
        std::fflush(stderr);
        return;
    }
    std::size_t lines = 0;
    for (const ConsoleSlot& slot : console->slots) {
        if (slot.finished) {
            continue;
        }
        // Newlines go between the lines and not after the last, which is what erase_progress
        // counts on.
        if (lines > 0) {
            std::fputc('\n', stderr);
        }
        std::fputs(progress_text(console, slot).c_str(), stderr);
        ++lines;
    }
    console->drawn_lines = lines;
    console->last_draw = tick_count();
    console->dirty = false;
    std::fflush(stderr);
}

// A line that stays: above the progress lines on a terminal.
void print_line(Console* console, const std::string& text) {
    if (console->kind != ConsoleKind::Plain) {
        erase_progress(console);
        std::fprintf(stderr, "%s\n", text.c_str());
        draw_progress(console);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
}

}  // namespace

// Sets the fields without the lock, so it must run before other threads use the console.
void console_start(Console* console, bool quiet, bool several) {
    console->kind = console_kind();
    console->quiet = quiet;
    console->several = several;
}

// The returned index is the slot's place in the vector. Adding a slot may move the others, so
// references to them are held only under the lock.
int console_add(Console* console, const std::string& name) {
    std::lock_guard<std::mutex> hold(console->lock);
    ConsoleSlot slot;
    slot.name = name;
    console->slots.push_back(slot);
    return static_cast<int>(console->slots.size() - 1);
}

void console_phase(Console* console, int index, const char* phase, std::uint32_t blocks_total) {
    std::lock_guard<std::mutex> hold(console->lock);
    ConsoleSlot& slot = console->slots[static_cast<std::size_t>(index)];
    slot.phase = phase;
    slot.phase_started = tick_count();
    slot.blocks_done = 0;
    slot.blocks_total = blocks_total;
    // Lets a plain output report the tenths again for the new phase.
    slot.tenths_reported = 0;
    if (console->quiet) {
        return;
    }
    if (console->kind != ConsoleKind::Plain) {
        console->dirty = true;
    } else {
        print_line(console, progress_text(console, slot));
    }
}

void console_blocks(Console* console, int index, std::uint32_t blocks_done) {
    std::lock_guard<std::mutex> hold(console->lock);
    ConsoleSlot& slot = console->slots[static_cast<std::size_t>(index)];
    slot.blocks_done = blocks_done;
    // The count is stored even when quiet, and a phase without a total has nothing to divide by.
    if (console->quiet || slot.blocks_total == 0) {
        return;
    }
    if (console->kind != ConsoleKind::Plain) {
        console->dirty = true;
        if (blocks_done == slot.blocks_total) {  // the last figure is always shown
            erase_progress(console);
            draw_progress(console);
        }
        return;
    }
    // With 51 blocks, 5 done gives 50 / 51 = 0 and prints nothing; 6 gives 60 / 51 = 1 and prints.
    // A jump over several tenths prints one line.
    std::uint32_t tenths = blocks_done * kTenths / slot.blocks_total;
    if (tenths > slot.tenths_reported) {
        slot.tenths_reported = tenths;
        print_line(console, progress_text(console, slot));
    }
}

void console_note(Console* console, int index, const std::string& text) {
    std::lock_guard<std::mutex> hold(console->lock);
    if (!console->quiet) {
        print_line(console, prefix(console, console->slots[static_cast<std::size_t>(index)]) + text);
    }
}

void console_finish(Console* console, int index, const std::string& text, bool failed) {
    std::lock_guard<std::mutex> hold(console->lock);
    ConsoleSlot& slot = console->slots[static_cast<std::size_t>(index)];
    // Set before anything is drawn, so the redraw leaves this device out of the progress lines.
    slot.finished = true;
    slot.result = text;
    // A failure is shown even when quiet; a quiet success just makes the progress line go away.
    if (!console->quiet || failed) {
        print_line(console, text);
    } else if (console->kind != ConsoleKind::Plain) {
        erase_progress(console);
        draw_progress(console);
    }
}

// Prints even when quiet, unlike console_note.
void console_say(Console* console, const std::string& text) {
    std::lock_guard<std::mutex> hold(console->lock);
    print_line(console, text);
}

// Has to be called regularly: without it, changes marked dirty stay undrawn until some other call
// redraws.
void console_tick(Console* console) {
    std::lock_guard<std::mutex> hold(console->lock);
    if (console->kind == ConsoleKind::Plain || console->quiet || tick_count() - console->last_draw < kRedrawMs) {
        return;
    }
    if (console->dirty) {
        erase_progress(console);
        draw_progress(console);
    }
}

// Leaves the cursor at the start of a cleared line for whatever is printed next.
void console_stop(Console* console) {
    std::lock_guard<std::mutex> hold(console->lock);
    if (console->kind != ConsoleKind::Plain) {
        erase_progress(console);
        std::fflush(stderr);
    }
}
