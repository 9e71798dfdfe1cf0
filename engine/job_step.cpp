/*
 * Drives one firmware update as a polled state machine over the UpdateJob record. Each job_step
 * call acts on the current state: enter_state sends that state's request, and later steps read
 * until a reply passes its CRC check, resending on time-out by entering the same state again. The
 * normal path links, programs block by block, verifies the whole image and resets; a CRC mismatch
 * ends in Failed. Requests and replies share one frame buffer, so a resend builds its frame anew.
 */
#include "engine/job_step.h"

#include "engine/frame.h"
#include "engine/seam.h"

namespace {

constexpr std::uint32_t kLinkTimeout = 100;
constexpr std::uint32_t kDataTimeout = 10000;
constexpr std::uint32_t kResetTimeout = 100;
constexpr std::uint32_t kLinkPause = 100;
constexpr std::uint32_t kLinkProbeLength = 4;

// Unsigned difference, so the wrap of the tick counter does no harm.
bool has_expired(const UpdateJob* job, std::uint32_t timeout) {
    std::uint32_t elapsed = tick_count() - job->last_send_tick;
    return elapsed > timeout;
}

// A reply_timeout of 0 counts as overdue at once, so every step that asks resends.
bool reply_overdue(const UpdateJob* job) {
    return job->reply_timeout == 0 || has_expired(job, job->reply_timeout);
}

void send_frame(UpdateJob* job) {
    port_write(job->port_handle, job->frame_buffer, static_cast<std::uint32_t>(job->frame_length));
}

// Overwrites the request and its length; a read of 0 bytes leaves frame_length at 0, which
// check_reply turns down.
void read_frame(UpdateJob* job) {
    job->frame_length = port_read(job->port_handle, job->frame_buffer, job->read_size);
}

void dump_frame(const UpdateJob* job) {
    log_message("RX:");
    for (std::int32_t i = 0; i < job->frame_length; ++i) {
        log_message(" %02x", job->frame_buffer[i]);
    }
    log_message("\n");
}

void send_link_request(UpdateJob* job) {
    // Taken before the pause, so the time spent there already counts towards the link time-out.
    job->last_send_tick = tick_count();
    log_message("CONTACTING...\n");
    build_region_request(job, job->flash_base, kLinkProbeLength);
    send_frame(job);
    pause_ms(kLinkPause);
}

void send_block(UpdateJob* job) {
    job->last_send_tick = tick_count();
    std::uint32_t address = job->flash_base + static_cast<std::uint32_t>(job->next_offset);
    log_message("PROG ADDR %#x, LEN %#x, FROM %#x...", address, static_cast<unsigned>(job->block_length),
                static_cast<unsigned>(job->next_offset));
    // The log line is still open here, and flushing shows it before the write. An acknowledgement
    // or TIMEOUT ends it later.
    flush_log();
    set_status("programming %#x", address);
    build_block_request(job);
    send_frame(job);
    log_message(" - SENT - ");
    flush_log();
}

void send_verify_request(UpdateJob* job) {
    job->last_send_tick = tick_count();
    log_message("Verifying address %#x, image size %#x bytes\n", job->flash_base,
                static_cast<unsigned>(job->extended_size));
    set_status("Verifying...");
    build_region_request(job, job->flash_base, static_cast<std::uint32_t>(job->extended_size));
    send_frame(job);
    log_message("frame length %4d bytes sent\n", job->frame_length);
}

void send_reset_request(UpdateJob* job) {
    job->last_send_tick = tick_count();
    log_message("Resetting target\n");
    set_status("Resetting target...");
    build_reset_request(job);
    send_frame(job);
    log_message("frame length %4d bytes sent\n", job->frame_length);
}

void step_linking(UpdateJob* job) {
    if (reply_overdue(job)) {
        // No return after the resend: its pause gives the device time to answer, and the read
        // below can pick that up.
        enter_state(job, Linking);
    }
    read_frame(job);
    if (job->frame_length >= 1) {
        dump_frame(job);
    }
    if (!check_reply(job)) {
        return;
    }
    // Has to run before Programming is entered: it purges the port, and a purge after the first
    // block went out could drop that block's answer.
    accept_link_reply(job);
    enter_state(job, Programming);
}

void step_programming(UpdateJob* job) {
    if (reply_overdue(job)) {
        log_message("TIMEOUT\n");
        enter_state(job, Programming);
    }
    read_frame(job);
    if (!check_reply(job)) {
        return;
    }
    if (accept_block_reply(job)) {
        enter_state(job, Programming);
    } else {
        enter_state(job, Verifying);
    }
}

void step_verifying(UpdateJob* job) {
    if (reply_overdue(job)) {
        enter_state(job, Verifying);
    }
    read_frame(job);
    // A reply too short to hold the device's CRC (a late block acknowledgement, say) is no answer:
    // its offsets 11 and 12 would be stale frame-buffer bytes.
    if (!check_reply(job) || job->frame_length < kRegionReplyLength) {
        return;
    }
    // The local CRC spans the same extended_size bytes that the verify request named, so the two
    // can be compared.
    if (accept_verify_reply(job, crc16_modbus(job->image_buffer, job->extended_size))) {
        enter_state(job, Resetting);
    } else {
        enter_state(job, Failed);
    }
}

void step_resetting(UpdateJob* job) {
    // Uses its own 100 ms, since accept_link_reply has set reply_timeout to the 10000 ms meant for
    // data.
    if (has_expired(job, kResetTimeout)) {
        enter_state(job, Resetting);
    }
    read_frame(job);
    if (!check_reply(job)) {
        // The device's application may start talking right behind the reset answer, in the
        // same read: its leading part is the answer.
        std::int32_t leading = leading_reply_length(job);
        if (leading == 0) {
            return;
        }
        // Cut to the answer, so that accept_reset_reply logs its length and not that of the whole
        // read.
        job->frame_length = leading;
    }
    accept_reset_reply(job);
    enter_state(job, Done);
}

}  // namespace

void accept_link_reply(UpdateJob* job) {
    log_message("REMOTE DEVICE LINK ESTABLISHED\n");
    job->reply_timeout = kDataTimeout;
    // Answers to earlier link requests may still be queued; they must not count for the first block.
    purge_port(job->port_handle);
}

bool accept_block_reply(UpdateJob* job) {
    log_message("- OK\n");
    flush_log();
    // The offset moves only on an acknowledgement, so a resend carries the same block. With 0xC000
    // bytes in blocks of 0x4000, the third acknowledgement brings it to 0xC000 and ends
    // programming.
    job->next_offset += job->block_length;
    if (job->next_offset >= job->extended_size) {
        return false;
    }
    // Shrinks the last block to what is left, so that build_block_request does not copy past the
    // image.
    if (job->extended_size - job->next_offset < job->block_length) {
        job->block_length = job->extended_size - job->next_offset;
    }
    return true;
}

bool accept_verify_reply(UpdateJob* job, std::uint16_t local_crc) {
    std::uint16_t remote_crc = reply_region_crc(job);
    log_message("Remote CRC %#x\n", remote_crc);
    log_message("Local  CRC %#x\n", local_crc);
    if (remote_crc != local_crc) {
        log_message("CRC FAIL\n");
        set_status("FAILED");
        return false;
    }
    log_message("CRCs match\n");
    set_status("Program Verified OK");
    return true;
}

void accept_reset_reply(UpdateJob* job) {
    log_message("frame length %4d bytes received & OK\n", job->frame_length);
}

void enter_state(UpdateJob* job, JobState state) {
    switch (state) {
    case Connect:
        job->block_length = kChunkSize;
        job->next_offset = 0;
        job->reply_timeout = kLinkTimeout;
        break;
    case Linking:
        send_link_request(job);
        break;
    case Programming:
        send_block(job);
        break;
    case Verifying:
        send_verify_request(job);
        break;
    case Resetting:
        send_reset_request(job);
        break;
    case Done:
        set_status("Programming Completed OK");
        break;
    case Start:
    case Failed:
        break;
    }
    // Recorded last, after the request went out; passing the current state again is how a step
    // resends.
    job->state = state;
}

// Start and Connect read nothing and each pass on in one call, so the first link request goes out
// in the second step.
void job_step(UpdateJob* job) {
    switch (job->state) {
    case Start:
        enter_state(job, Connect);
        break;
    case Connect:
        set_status("Establishing Link...");
        enter_state(job, Linking);
        break;
    case Linking:
        step_linking(job);
        break;
    case Programming:
        step_programming(job);
        break;
    case Verifying:
        step_verifying(job);
        break;
    case Resetting:
        step_resetting(job);
        break;
    case Failed:
    case Done:
    default:
        break;
    }
}
