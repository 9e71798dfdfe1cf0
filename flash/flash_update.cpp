// One device's update: the engine's requests, log lines and reply handling, with replies
// judged a frame at a time, adaptive block time-outs, a limit on resends, events for the
// caller between frames, and an end on a lost line, a cancel or an interrupt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "flash/device_run.h"
#include "flash/platform.h"
#include "flash/port_wait.h"
#include "flash/region_crc.h"
#include "engine/frame.h"
#include "engine/job_step.h"
#include "engine/seam.h"

namespace {

constexpr std::uint32_t kMinBlockTimeoutMs = 1000;
constexpr std::uint32_t kAckTimeoutFactor = 4;
constexpr std::uint32_t kResetResendMs = 100;
constexpr std::uint32_t kResetLimitMs = 1000;
constexpr std::uint32_t kCompareTimeoutMs = 1000;
// Block checksum requests in flight at once: enough to keep the line busy, few enough
// for any boot loader's receive buffer.
constexpr std::size_t kCompareWindow = 8;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kRegionRequestBytes = static_cast<std::size_t>(kRegionRequestLength);

enum class Wait { Answered, TimedOut, LineLost, Interrupted };

using Frame = std::vector<std::uint8_t>;
using vxt7::Event;
using vxt7::EventKind;
using vxt7::Phase;

double seconds_since(std::uint32_t from) {
    return static_cast<double>(tick_count() - from) / 1000.0;
}

bool stopped(const DeviceRun* run) {
    return stop_requested(&run->stop);
}

bool deadline_passed(std::uint32_t deadline) {
    return static_cast<std::int32_t>(tick_count() - deadline) >= 0;
}

// Whole seconds as the command line takes them ("60"), or as given ("0.25").
std::string seconds_text(std::uint32_t milliseconds) {
    if (milliseconds % 1000 == 0) {
        return std::to_string(milliseconds / 1000);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliseconds / 1000.0);
    return text;
}

std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

void dump_bytes(const std::uint8_t* bytes, long count) {
    log_message("RX:");
    for (long i = 0; i < count; ++i) {
        log_message(" %02x", bytes[i]);
    }
    log_message("\n");
}

// The next whole frame off the line, whatever it answers; *at: its line position.
Wait await_frame(DeviceRun* run, std::uint32_t deadline, Frame* frame, bool dump, std::uint64_t* at) {
    DeviceLine* line = &run->line;
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        if (take_frame(&line->reader, frame, at)) {
            return Wait::Answered;
        }
        if (stopped(run)) {
            return Wait::Interrupted;
        }
        long n = read_line(&line->port, chunk, sizeof chunk, deadline);
        if (n < 0) {
            return Wait::LineLost;
        }
        if (n == 0) {
            if (stopped(run)) {
                return Wait::Interrupted;
            }
            if (deadline_passed(deadline)) {
                return Wait::TimedOut;
            }
            continue;
        }
        if (dump) {
            dump_bytes(chunk, n);
        }
        feed_bytes(&line->reader, chunk, static_cast<std::size_t>(n));
    }
}

// Waits for the answer to the request in the job's frame buffer, first written at line
// position `since`; other frames (late answers to earlier requests, noise that looked like a
// frame, and any frame that was on the line before the request) are passed over.
Wait await_reply(DeviceRun* run, std::uint32_t deadline, Frame* reply, bool dump, std::uint64_t since) {
    const UpdateJob* job = &run->job;
    for (;;) {
        std::uint64_t at = 0;
        Wait wait = await_frame(run, deadline, reply, dump, &at);
        if (wait != Wait::Answered) {
            return wait;
        }
        if (at >= since && reply_answers(job->frame_buffer, static_cast<std::size_t>(job->frame_length),
                                         reply->data(), reply->size())) {
            return wait;
        }
    }
}

void post_kind(DeviceRun* run, EventKind kind) {
    Event event;
    event.kind = kind;
    post_event(run, event);
}

// A phase begins: its event, and the count of time in the callback starts again.
void begin_phase(DeviceRun* run, Phase phase, std::uint32_t blocks_total = 0) {
    run->phase = phase;
    run->callback_ms = 0;
    run->callback_seconds = 0;
    Event event;
    event.kind = EventKind::Phase;
    event.blocks_total = blocks_total;
    event.bytes_total = static_cast<std::uint64_t>(blocks_total) * kChunkSize;
    post_event(run, event);
}

void count_resend(DeviceRun* run) {
    ++run->resends;
    post_kind(run, EventKind::Resend);
}

// The next block's request, built into the spare buffer while the device programs the
// current one, so that it goes out as soon as the acknowledgement is in.
void prebuild_block(DeviceRun* run, std::uint32_t block) {
    UpdateJob* job = &run->job;
    if (static_cast<std::int64_t>(block) * kChunkSize >= job->extended_size) {
        return;
    }
    std::uint8_t* current = job->frame_buffer;
    std::int32_t length = job->frame_length;
    std::int32_t offset = job->next_offset;
    std::int32_t block_length = job->block_length;
    job->frame_buffer = run->spare_buffer.data();
    job->next_offset = static_cast<std::int32_t>(block) * kChunkSize;
    job->block_length = kChunkSize;
    build_block_request(job);
    run->prebuilt_block = block;
    run->prebuilt_length = job->frame_length;
    job->frame_buffer = current;
    job->frame_length = length;
    job->next_offset = offset;
    job->block_length = block_length;
}

// The engine's block send (its log lines and status), with the request built ahead when it was.
void send_block(DeviceRun* run) {
    UpdateJob* job = &run->job;
    std::uint32_t block = static_cast<std::uint32_t>(job->next_offset / kChunkSize);
    if (run->prebuilt_block != static_cast<std::int64_t>(block)) {
        enter_state(job, Programming);
        return;
    }
    run->frame_buffer.swap(run->spare_buffer);
    job->frame_buffer = run->frame_buffer.data();
    job->frame_length = run->prebuilt_length;
    run->prebuilt_block = -1;
    job->last_send_tick = tick_count();
    std::uint32_t address = job->flash_base + static_cast<std::uint32_t>(job->next_offset);
    log_message("PROG ADDR %#x, LEN %#x, FROM %#x...", address, static_cast<unsigned>(job->block_length),
                static_cast<unsigned>(job->next_offset));
    flush_log();
    set_status("programming %#x", address);
    port_write(job->port_handle, job->frame_buffer, static_cast<std::uint32_t>(job->frame_length));
    log_message(" - SENT - ");
    flush_log();
    job->state = Programming;
}

// Puts an accepted reply where the engine reads replies.
void take_reply(UpdateJob* job, const Frame& reply) {
    std::copy(reply.begin(), reply.end(), job->frame_buffer);
    job->frame_length = static_cast<std::int32_t>(reply.size());
}

// Sends the state's request, and again after each time-out, until it is answered or has
// been sent `retries` + 1 times. While the device works on it, the next block's request
// (`next_block`, -1 for none) is built and the caller hears the events so far; the time in
// its callback is added to the time-out. *answer_ms: from the last send to its answer,
// without that time.
Wait exchange(DeviceRun* run, JobState state, std::uint32_t timeout, Frame* reply, std::uint32_t* answer_ms,
              std::int64_t next_block = -1) {
    UpdateJob* job = &run->job;
    std::uint64_t since = 0;  // an answer to any send of the request counts
    for (std::uint32_t sends = 1;; ++sends) {
        if (stopped(run)) {
            return Wait::Interrupted;
        }
        if (state == Programming) {
            send_block(run);
        } else {
            enter_state(job, state);
        }
        if (sends == 1) {
            since = run->line.written_at;
        }
        if (sends > 1) {
            count_resend(run);
        } else if (state == Programming) {
            ++run->blocks_sent;
        }
        if (run->line.port.line_lost) {
            return Wait::LineLost;
        }
        if (next_block >= 0 && run->prebuilt_block != next_block) {
            prebuild_block(run, static_cast<std::uint32_t>(next_block));
        }
        std::uint32_t in_callback = deliver_events(run);
        run->callback_ms += in_callback;
        Wait wait = await_reply(run, job->last_send_tick + timeout + in_callback, reply, false, since);
        if (wait == Wait::Answered) {
            *answer_ms = tick_count() - job->last_send_tick - in_callback;
            take_reply(job, *reply);
        }
        if (wait != Wait::TimedOut) {
            return wait;
        }
        if (state == Programming) {
            log_message("TIMEOUT\n");
        }
        if (sends > run->options->retries) {
            return wait;
        }
    }
}

void finish(DeviceRun* run, Outcome outcome, const std::string& message) {
    run->outcome = outcome;
    run->message = run->port_path + ": " + message;
}

// What a stop before the verify leaves on the device.
std::string flash_left(const DeviceRun* run) {
    if (run->blocks_total > 0 && run->blocks_acked == run->blocks_total) {
        return "the flash is written but not verified";
    }
    return run->blocks_acked > 0 ? "the flash is incomplete" : "nothing was written";
}

// Ends the run for a wait that did not bring the answer.
void fail_wait(DeviceRun* run, Wait wait, const char* phase, const std::string& what) {
    switch (wait) {
    case Wait::TimedOut: {
        std::uint64_t sends = static_cast<std::uint64_t>(run->options->retries) + 1;
        finish(run, Outcome::NoAnswer,
               what + " stayed unanswered after " + std::to_string(sends) + (sends == 1 ? " send" : " sends") +
                   " while " + phase + ": " + flash_left(run) + " and the device waits in its boot loader; run again");
        break;
    }
    case Wait::LineLost:
        finish(run, Outcome::LineLost,
               std::string("the line went away while ") + phase + ": " + flash_left(run) +
                   "; reconnect the device and run again");
        break;
    case Wait::Interrupted:
        finish(run, Outcome::Interrupted,
               std::string("interrupted while ") + phase +
                   ": the device is still in its boot loader: run again to update it");
        break;
    case Wait::Answered:
        break;
    }
}

bool link(DeviceRun* run) {
    UpdateJob* job = &run->job;
    const vxt7::UpdateOptions* settings = run->options;
    std::uint32_t started = tick_count();
    post_kind(run, EventKind::Waiting);
    set_status("Establishing Link...");
    enter_state(job, Connect);
    std::uint32_t link_timeout = job->reply_timeout;
    Frame reply;
    std::optional<std::uint64_t> since;  // the first link request's line position
    for (;;) {
        // The wait for the boot loader counts without the time in the caller's callback.
        started += deliver_events(run);
        run->seconds.link = seconds_since(started);
        if (stopped(run)) {
            finish(run, Outcome::Interrupted,
                   "interrupted before the boot loader answered: the device was not changed");
            return false;
        }
        if (settings->wait_ms != 0 && tick_count() - started > settings->wait_ms) {
            finish(run, Outcome::NoDevice,
                   "no boot loader answered within " + seconds_text(settings->wait_ms) +
                       " s: check the cable, run again and power-cycle the device when asked");
            return false;
        }
        enter_state(job, Linking);
        if (!since) {
            since = run->line.written_at;
        }
        Wait wait = run->line.port.line_lost
                        ? Wait::LineLost
                        : await_reply(run, job->last_send_tick + link_timeout, &reply, true, *since);
        if (wait == Wait::Answered) {
            break;
        }
        if (wait == Wait::LineLost) {
            run->seconds.link = seconds_since(started);
            finish(run, Outcome::LineLost,
                   "the line went away while waiting for the boot loader: reconnect the device and run again");
            return false;
        }
    }
    take_reply(job, reply);
    accept_link_reply(job);
    run->seconds.link = seconds_since(started);
    post_kind(run, EventKind::Linked);
    return true;
}

// Asks for the CRC of `length` bytes at `offset` of the image and waits for it.
Wait ask_region_crc(DeviceRun* run, std::uint32_t offset, std::uint32_t length, std::uint32_t timeout,
                    std::uint16_t* remote) {
    UpdateJob* job = &run->job;
    Frame reply;
    std::uint64_t since = 0;
    for (std::uint32_t sends = 1;; ++sends) {
        if (stopped(run)) {
            return Wait::Interrupted;
        }
        job->last_send_tick = tick_count();
        build_region_request(job, job->flash_base + offset, length);
        port_write(job->port_handle, job->frame_buffer, static_cast<std::uint32_t>(job->frame_length));
        if (sends == 1) {
            since = run->line.written_at;
        }
        if (sends > 1) {
            count_resend(run);
        }
        if (run->line.port.line_lost) {
            return Wait::LineLost;
        }
        std::uint32_t in_callback = deliver_events(run);
        run->callback_ms += in_callback;
        Wait wait = await_reply(run, job->last_send_tick + timeout + in_callback, &reply, false, since);
        if (wait == Wait::Answered) {
            take_reply(job, reply);
            *remote = reply_region_crc(job);
        }
        if (wait != Wait::TimedOut || sends > run->options->retries) {
            return wait;
        }
    }
}

// --skip-if-current: true when the device already holds the image (the run is then over).
bool device_is_current(DeviceRun* run, std::uint32_t data_timeout, bool* failed) {
    UpdateJob* job = &run->job;
    std::uint32_t started = tick_count();
    begin_phase(run, Phase::Compare);
    log_message("Comparing address %#x, image size %#x bytes\n", job->flash_base,
                static_cast<unsigned>(job->extended_size));
    std::uint16_t remote = 0;
    Wait wait = ask_region_crc(run, 0, static_cast<std::uint32_t>(job->extended_size), data_timeout, &remote);
    run->seconds.compare = seconds_since(started + run->callback_ms);
    if (wait != Wait::Answered) {
        fail_wait(run, wait, "comparing", "the checksum request");
        *failed = true;
        return false;
    }
    log_message("Remote CRC %#x\n", remote);
    log_message("Local  CRC %#x\n", run->local_crc);
    run->before_crc = remote;
    if (remote != run->local_crc) {
        return false;
    }
    run->remote_crc = remote;
    log_message("Device is current\n");
    return true;
}

// --changed-only: the blocks whose CRC on the device differs from the image's. The
// requests are pipelined, a few in flight at a time; each answer names its block by the
// address and length it echoes.
bool changed_blocks(DeviceRun* run, std::vector<std::uint32_t>* blocks) {
    UpdateJob* job = &run->job;
    std::uint32_t started = tick_count();
    begin_phase(run, Phase::Compare);
    std::size_t count = static_cast<std::size_t>(job->extended_size / kChunkSize);
    log_message("Comparing %u blocks\n", static_cast<unsigned>(count));
    std::vector<std::uint8_t> requests(count * kRegionRequestBytes);
    std::vector<std::uint32_t> sends(count, 0);
    std::vector<std::uint32_t> sent_at(count, 0);
    std::vector<std::uint64_t> sent_from(count, 0);  // the first send's line position
    std::vector<std::uint16_t> block_crcs(count, 0);
    std::vector<std::size_t> in_flight;
    std::size_t next = 0;
    Frame frame;
    while (next < count || !in_flight.empty()) {
        if (stopped(run)) {
            fail_wait(run, Wait::Interrupted, "comparing", "a block checksum request");
            return false;
        }
        while (next < count && in_flight.size() < kCompareWindow) {
            std::uint32_t offset = static_cast<std::uint32_t>(next * kChunkSize);
            build_region_request(job, job->flash_base + offset, kChunkSize);
            std::copy(job->frame_buffer, job->frame_buffer + kRegionRequestBytes,
                      requests.begin() + static_cast<std::ptrdiff_t>(next * kRegionRequestBytes));
            sent_at[next] = tick_count();
            port_write(job->port_handle, job->frame_buffer, kRegionRequestBytes);
            sent_from[next] = run->line.written_at;
            sends[next] = 1;
            in_flight.push_back(next++);
        }
        // The requests in flight wait no less for the time spent in the caller's callback.
        std::uint32_t in_callback = deliver_events(run);
        for (std::size_t block : in_flight) {
            sent_at[block] += in_callback;
        }
        started += in_callback;
        std::uint64_t frame_at = 0;
        Wait wait = run->line.port.line_lost ? Wait::LineLost
                                             : await_frame(run, sent_at[in_flight.front()] + kCompareTimeoutMs, &frame,
                                                           false, &frame_at);
        if (wait == Wait::TimedOut) {
            std::size_t late = in_flight.front();
            if (sends[late] > run->options->retries) {
                fail_wait(run, wait, "comparing", "a block checksum request");
                return false;
            }
            ++sends[late];
            count_resend(run);
            const std::uint8_t* request = requests.data() + late * kRegionRequestBytes;
            sent_at[late] = tick_count();
            port_write(job->port_handle, request, kRegionRequestBytes);
            in_flight.erase(in_flight.begin());
            in_flight.push_back(late);
            continue;
        }
        if (wait != Wait::Answered) {
            fail_wait(run, wait, "comparing", "a block checksum request");
            return false;
        }
        for (std::size_t i = 0; i < in_flight.size(); ++i) {
            std::size_t block = in_flight[i];
            const std::uint8_t* request = requests.data() + block * kRegionRequestBytes;
            if (frame_at < sent_from[block] || !reply_answers(request, kRegionRequestBytes, frame.data(), frame.size())) {
                continue;
            }
            std::uint16_t remote = static_cast<std::uint16_t>(frame[11] << 8 | frame[12]);
            std::uint16_t local = crc16_modbus(job->image_buffer + block * kChunkSize, kChunkSize);
            block_crcs[block] = remote;
            if (remote != local) {
                blocks->push_back(static_cast<std::uint32_t>(block));
            }
            in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    std::sort(blocks->begin(), blocks->end());
    // What the device held: its CRC of the whole region, from the blocks' own.
    std::uint16_t before = block_crcs.empty() ? 0xFFFF : block_crcs[0];
    for (std::size_t block = 1; block < block_crcs.size(); ++block) {
        before = crc16_modbus_combine(before, block_crcs[block], kChunkSize);
    }
    run->before_crc = before;
    run->blocks_skipped = static_cast<std::uint32_t>(count - blocks->size());
    run->seconds.compare = seconds_since(started);
    log_message("Blocks that differ: %u of %u\n", static_cast<unsigned>(blocks->size()), static_cast<unsigned>(count));
    return true;
}

bool program(DeviceRun* run, const std::vector<std::uint32_t>& blocks, std::uint32_t data_timeout) {
    UpdateJob* job = &run->job;
    const vxt7::UpdateOptions* settings = run->options;
    std::uint32_t started = tick_count();
    // The rate's clock: finer than the tick count, so a fast line's first block has one too.
    auto rate_started = std::chrono::steady_clock::now();
    run->blocks_total = static_cast<std::uint32_t>(blocks.size());
    begin_phase(run, Phase::Program, run->blocks_total);
    Frame reply;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::uint32_t block = blocks[i];
        std::int64_t next_block = i + 1 < blocks.size() ? static_cast<std::int64_t>(blocks[i + 1]) : -1;
        job->next_offset = static_cast<std::int32_t>(block) * kChunkSize;
        job->block_length = kChunkSize;
        std::uint32_t timeout = settings->block_timeout_ms;
        if (timeout == 0) {
            timeout = run->blocks_acked == 0 ? data_timeout
                                             : std::max(kMinBlockTimeoutMs, kAckTimeoutFactor * run->slowest_ack_ms);
        }
        std::uint32_t answer_ms = 0;
        Wait wait = exchange(run, Programming, timeout, &reply, &answer_ms, next_block);
        if (wait != Wait::Answered) {
            char what[48];
            std::snprintf(what, sizeof what, "the block at %#x", job->flash_base + static_cast<std::uint32_t>(job->next_offset));
            fail_wait(run, wait, "programming", what);
            run->seconds.program = seconds_since(started + run->callback_ms);
            return false;
        }
        run->slowest_ack_ms = std::max(run->slowest_ack_ms, answer_ms);
        accept_block_reply(job);
        ++run->blocks_acked;
        Event event;
        event.kind = EventKind::Block;
        event.blocks_done = run->blocks_acked;
        event.blocks_total = run->blocks_total;
        event.bytes_done = static_cast<std::uint64_t>(run->blocks_acked) * kChunkSize;
        event.bytes_total = static_cast<std::uint64_t>(run->blocks_total) * kChunkSize;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rate_started).count() -
                         run->callback_seconds;
        event.rate = seconds > 0 ? static_cast<double>(event.bytes_done) / seconds : 0;
        post_event(run, event);
    }
    run->seconds.program = seconds_since(started + run->callback_ms);
    return true;
}

// True when the CRCs match.
bool verify(DeviceRun* run, std::uint32_t data_timeout) {
    UpdateJob* job = &run->job;
    std::uint32_t started = tick_count();
    begin_phase(run, Phase::Verify);
    Frame reply;
    std::uint32_t answer_ms = 0;
    Wait wait = exchange(run, Verifying, data_timeout, &reply, &answer_ms);
    run->seconds.verify = seconds_since(started + run->callback_ms);
    if (wait != Wait::Answered) {
        fail_wait(run, wait, "verifying", "the verify request");
        return false;
    }
    run->remote_crc = reply_region_crc(job);
    if (accept_verify_reply(job, run->local_crc)) {
        return true;
    }
    job->state = Failed;
    std::string crcs = "device " + hex16(*run->remote_crc) + ", image " + hex16(run->local_crc);
    if (run->options->verify_only) {
        finish(run, Outcome::CrcMismatch, "the CRC differs (" + crcs + "): the device does not hold this firmware");
        run->hint = vxt7::Hint::UpdateInstead;
    } else {
        finish(run, Outcome::CrcMismatch, "the CRC differs (" + crcs + "): the device was not reset; run again");
    }
    return false;
}

void reset(DeviceRun* run, const std::string& done_text) {
    UpdateJob* job = &run->job;
    std::uint32_t started = tick_count();
    begin_phase(run, Phase::Reset);
    Frame reply;
    std::optional<std::uint64_t> since;  // the first reset request's line position
    for (;;) {
        // Resends and the limit count without the time in the caller's callback.
        started += deliver_events(run);
        if (stopped(run)) {
            run->seconds.reset = seconds_since(started);
            finish(run, Outcome::Interrupted,
                   "interrupted before the device confirmed its reset: the flash is verified; power-cycle it");
            return;
        }
        enter_state(job, Resetting);
        if (!since) {
            since = run->line.written_at;
        }
        std::uint32_t deadline = std::min(job->last_send_tick + kResetResendMs, started + kResetLimitMs);
        Wait wait = run->line.port.line_lost ? Wait::LineLost : await_reply(run, deadline, &reply, false, *since);
        if (wait == Wait::Answered) {
            accept_reset_reply(job);
            enter_state(job, Done);
            run->seconds.reset = seconds_since(started);
            finish(run, Outcome::Done, done_text);
            return;
        }
        // After a matching CRC a line that goes away most likely means the device restarted.
        if (wait == Wait::LineLost || tick_count() - started >= kResetLimitMs) {
            run->seconds.reset = seconds_since(started);
            finish(run, Outcome::ResetUnconfirmed,
                   "the flash is verified but the device never confirmed its reset: power-cycle it");
            return;
        }
    }
}

std::string crc_text(const DeviceRun* run) {
    return "CRC " + hex16(run->local_crc);
}

void update_linked(DeviceRun* run) {
    const vxt7::UpdateOptions* settings = run->options;
    std::uint32_t data_timeout = run->job.reply_timeout;
    if (settings->verify_only) {
        bool matches = verify(run, data_timeout);
        run->before_crc = run->remote_crc;  // nothing is written: the answer is what the device held
        if (matches) {
            finish(run, Outcome::Verified, "the device holds this firmware (" + crc_text(run) + ")");
        }
        return;
    }
    std::uint32_t count = static_cast<std::uint32_t>(run->job.extended_size / kChunkSize);
    std::vector<std::uint32_t> blocks;
    if (settings->skip_if_current) {
        bool failed = false;
        if (device_is_current(run, data_timeout, &failed)) {
            run->blocks_skipped = count;
            if (settings->no_reset) {
                finish(run, Outcome::UpToDate, "already up to date (" + crc_text(run) + "); left in its boot loader");
            } else {
                reset(run, "already up to date (" + crc_text(run) + "); restarted");
                if (run->outcome == Outcome::Done) {
                    run->outcome = Outcome::UpToDate;
                }
            }
            return;
        }
        if (failed) {
            return;
        }
    }
    if (settings->changed_only) {
        if (!changed_blocks(run, &blocks)) {
            return;
        }
    } else {
        for (std::uint32_t block = 0; block < count; ++block) {
            blocks.push_back(block);
        }
    }
    if (!program(run, blocks, data_timeout) || !verify(run, data_timeout)) {
        return;
    }
    if (settings->no_reset) {
        finish(run, Outcome::Done, "updated and verified (" + crc_text(run) + "); left in its boot loader");
        return;
    }
    reset(run, "updated, verified (" + crc_text(run) + ") and restarted");
}

void start_job(DeviceRun* run) {
    UpdateJob* job = &run->job;
    run->frame_buffer.assign(kFrameBufferSize, 0);
    run->spare_buffer.assign(kFrameBufferSize, 0);
    job->port_path = run->port_path.c_str();
    job->port_handle = &run->line;
    job->baud_rate = kBaudRate;
    job->node_address = kNodeAddress;
    job->read_size = kFrameBufferSize;
    job->frame_buffer = run->frame_buffer.data();
    job->state = Start;
    // The engine only reads the image; every device shares the one copy.
    job->image_buffer = const_cast<std::uint8_t*>(run->firmware->image.data());
    job->flash_base = kFlashBase;
    job->extended_size = static_cast<std::int32_t>(run->firmware->image.size());
    run->local_crc = run->firmware->crc;
}

// Gives the line and the stop signal back however the run ends, an exception included.
struct Release {
    DeviceRun* run;
    ~Release() {
        close_line(&run->line.port);
        stop_signal_close(&run->stop);
    }
};

}  // namespace

void run_update(DeviceRun* run) {
    std::uint32_t started = tick_count();
    run->started = utc_now();
    start_job(run);
    Release release{run};
    std::string error;
    if (!stop_signal_open(&run->stop, run->cancel, &error)) {
        finish(run, Outcome::PortError, error);
        run->seconds.total = seconds_since(started);
        return;
    }
    run->line.port.stop = &run->stop;
    PortWait opened = open_when_free(run, &error);
    if (opened != PortWait::Opened) {
        finish(run, opened == PortWait::Interrupted ? Outcome::Interrupted : Outcome::PortError, error);
        run->seconds.total = seconds_since(started);
        return;
    }
    if (link(run)) {
        update_linked(run);
    }
    close_line(&run->line.port);
    run->seconds.total = seconds_since(started);
}
