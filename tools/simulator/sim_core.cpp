/*
 * Plays a boot loader at the far end of a serial line, driven only by the times its callers pass
 * in. After sim_start, sim_receive collects bytes in rx, where take_frames finds requests and
 * queues them with a due time. sim_advance carries out what is due: process_request reads or
 * changes the flash and plans transmissions, whose bytes finally land in out. sim_next_event tells
 * when sim_advance next has work. All state lives in the Sim; times are in microseconds except
 * line_free_ns.
 */
#include "sim_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crc_math.h"
#include "engine/frame.h"
#include "engine/update_job.h"

namespace {

constexpr std::size_t kRegionHeader = 11;  // node, function, sub-command, address, length
constexpr std::size_t kBlockHeader = 9;    // node, function, sub-command, address, 16-bit length
constexpr std::size_t kResetHeader = 3;
constexpr std::size_t kTrailer = 2;
// Regions up to this length get their true CRC even when the wrong-CRC fault is on.
constexpr std::uint32_t kLinkProbeLength = 4;
constexpr std::size_t kLoggedBytes = 32;

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The first entry for a request wins; a later one with the same number has no effect.
const TimedFault* find_fault(const std::vector<TimedFault>& list, std::uint32_t request) {
    for (const TimedFault& fault : list) {
        if (fault.request == request) {
            return &fault;
        }
    }
    return nullptr;
}

std::uint32_t be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The trailer goes out low byte first, whereas the checksum inside a region answer goes high byte
// first.
void append_trailer(std::vector<std::uint8_t>* frame) {
    std::uint16_t crc = crc16_modbus(frame->data(), static_cast<std::int32_t>(frame->size()));
    frame->push_back(static_cast<std::uint8_t>(crc));
    frame->push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Whether the frame of `length` bytes at rx[at] ends in a valid trailer.
bool trailer_ok(const Sim* sim, std::size_t at, std::size_t length) {
    // Worked out from the prefixes that rx_push keeps, so the cost does not grow with every byte
    // of the frame when a possible start is checked.
    std::uint16_t crc = crc_between(sim->rx_prefix.data(), at, at + length - kTrailer);
    const std::uint8_t* frame = sim->rx.data() + at;
    return frame[length - 2] == static_cast<std::uint8_t>(crc) && frame[length - 1] == (crc >> 8);
}

void rx_clear(Sim* sim) {
    sim->rx.clear();
    // rx_prefix holds one entry more than rx: entry i is the register before rx[i], and the last
    // one is where rx_push carries on.
    sim->rx_prefix.assign(1, kCrcInitial);
}

void rx_push(Sim* sim, std::uint8_t byte) {
    sim->rx.push_back(byte);
    sim->rx_prefix.push_back(crc_run(sim->rx_prefix.back(), &byte, 1));
}

// The entries that stay still include the dropped bytes. That does no harm, because crc_between
// cancels whatever register stands at the start of its slice. Dropping all of rx leaves one entry,
// so rx_push still finds a register to continue from.
void rx_drop_front(Sim* sim, std::size_t count) {
    sim->rx.erase(sim->rx.begin(), sim->rx.begin() + static_cast<std::ptrdiff_t>(count));
    sim->rx_prefix.erase(sim->rx_prefix.begin(), sim->rx_prefix.begin() + static_cast<std::ptrdiff_t>(count));
}

void flash_changed(Sim* sim, std::size_t offset, std::size_t length) {
    // With offset 0 and length 0, offset + length - 1 below would wrap to the largest value and
    // the loop would run far past the granules.
    if (length == 0) {
        return;
    }
    for (std::size_t g = offset / kSimCrcGranule; g <= (offset + length - 1) / kSimCrcGranule; ++g) {
        sim->granule_stale[g] = 1;
    }
}

// The attribute has the compiler check the values against the format, as it does for printf.
void log_line(Sim* sim, SimTime now, const char* format, ...) __attribute__((format(printf, 3, 4)));

void log_line(Sim* sim, SimTime now, const char* format, ...) {
    char text[256];
    // A time before the start is shown as 0, as the unsigned difference would wrap. 1234567
    // microseconds are printed as 1.234567.
    SimTime since = now >= sim->start ? now - sim->start : 0;
    std::snprintf(text, sizeof text, "%6" PRIu64 ".%06" PRIu64 " ", since / 1000000, since % 1000000);
    sim->log += text;
    va_list args;
    va_start(args, format);
    // The same buffer serves for the stamp and the message, so the stamp is added to the log
    // first. Messages are cut to 255 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sim->log += text;
    sim->log += '\n';
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char one[4];
    for (std::size_t i = 0; i < count && i < kLoggedBytes; ++i) {
        std::snprintf(one, sizeof one, " %02x", bytes[i]);
        text += one;
    }
    if (count > kLoggedBytes) {
        text += " ...";
    }
    return text;
}

std::uint32_t next_random(Sim* sim) {
    // xorshift32: reproducible noise for a given seed.
    std::uint32_t x = sim->random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sim->random_state = x;
    return x;
}

// Drawing the bytes moves random_state on, so a burst that transmit later drops still changes the
// bursts after it.
std::vector<std::uint8_t> noise_burst(Sim* sim) {
    std::vector<std::uint8_t> bytes(sim->config.noise_bytes);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(next_random(sim));
    }
    return bytes;
}

// Keeps the transmissions sorted by due time, which lets sim_advance and sim_next_event look at
// the front alone. upper_bound puts an item behind those with the same due time, so items planned
// for one moment go out in the order of planning.
void plan(Sim* sim, SimTime due, std::vector<std::uint8_t> bytes, std::string what, bool is_noise, SimTime now) {
    SimTransmission item{due, std::move(bytes), std::move(what), is_noise, now};
    auto at = std::upper_bound(sim->transmissions.begin(), sim->transmissions.end(), due,
                               [](SimTime time, const SimTransmission& t) { return time < t.due; });
    sim->transmissions.insert(at, std::move(item));
}

// Total length of the frame that starts at `p`: 0 while too few bytes are there to
// tell, -1 when no request can start here.
long frame_length_at(const std::uint8_t* p, std::size_t n) {
    // Reads p[0] without a check: n must be at least 1, which the loop in take_frames ensures.
    if (p[0] != static_cast<std::uint8_t>(kNodeAddress)) {
        return -1;
    }
    if (n < 2) {
        return 0;
    }
    if (p[1] != kFunctionCode) {
        return -1;
    }
    if (n < 3) {
        return 0;
    }
    switch (p[2]) {
    case RegionChecksumRequest:
        return kRegionRequestLength;
    case ResetRequest:
        return kResetRequestLength;
    case WriteBlockRequest: {
        if (n < kBlockHeader) {
            return 0;
        }
        // High byte first: 0x00 0x10 means 16 data bytes and, if the limit below allows them, a
        // frame of 9 + 16 + 2 = 27 bytes. Without the limit a stray length could keep take_frames
        // waiting for up to 65535 data bytes.
        std::uint32_t data_length = (std::uint32_t{p[7]} << 8) | p[8];
        if (data_length > kSimMaxBlockLength) {
            return -1;  // more than the device's buffer holds: not a request
        }
        return static_cast<long>(kBlockHeader + data_length + kTrailer);
    }
    default:
        return -1;
    }
}

// The time at which the last received byte has passed the line. It is rounded up so that a request
// is not complete too early: 1041666 ns become 1042 us. After a gap the line may have been free
// for a while, and then now is the later of the two.
SimTime frame_end(const Sim* sim, SimTime now) {
    if (!sim->config.pacing) {
        return now;
    }
    return std::max<SimTime>(now, (sim->line_free_ns + 999) / 1000);
}

void accept_request(Sim* sim, const std::uint8_t* frame, std::size_t length, SimTime now) {
    SimRequest request;
    // Numbers start at 1 and count accepted requests only, not garbage. The fault settings name
    // requests by these numbers.
    request.number = ++sim->counts.requests;
    // The frame is copied because take_frames removes it from rx while the request still waits in
    // the queue.
    request.frame.assign(frame, frame + length);
    SimTime work = SimTime{sim->config.answer_delay_ms} * 1000;
    switch (frame[2]) {
    case RegionChecksumRequest:
        ++sim->counts.region_requests;
        log_line(sim, now, "request %u: region checksum %#x length %#x:%s", request.number, be32(frame + 3),
                 be32(frame + 7), hex_bytes(frame, length).c_str());
        break;
    case WriteBlockRequest:
        ++sim->counts.block_requests;
        log_line(sim, now, "request %u: write block %#x length %#zx (%zu bytes):%s", request.number,
                 be32(frame + 3), length - kBlockHeader - kTrailer, length, hex_bytes(frame, kBlockHeader).c_str());
        if (sim->config.pacing) {
            work += SimTime{sim->config.program_ms} * 1000;
        }
        break;
    // frame_length_at lets just three sub-commands through, so what is left here is a reset.
    default:
        ++sim->counts.reset_requests;
        log_line(sim, now, "request %u: reset:%s", request.number, hex_bytes(frame, length).c_str());
        break;
    }
    // Requests are worked off one after the other. One complete at 1000 us while the device is
    // busy until 5000, with 2 ms of work, is due at 7000. Due times therefore never fall along the
    // queue, and its front is the next one to handle.
    request.due = std::max(frame_end(sim, now), sim->busy_until) + work;
    sim->busy_until = request.due;
    sim->requests.push_back(std::move(request));
}

void log_garbage(Sim* sim, SimTime now) {
    if (sim->garbage_run > 0) {
        log_line(sim, now, "dropped %u bytes that are no valid request", sim->garbage_run);
        sim->garbage_run = 0;
    }
}

// Takes every complete request from the front of rx. With `give_up`, a partial
// frame at the front is dropped byte by byte too, so what follows it is looked at.
void take_frames(Sim* sim, SimTime now, bool give_up) {
    std::size_t at = 0;
    while (at < sim->rx.size()) {
        const std::uint8_t* p = sim->rx.data() + at;
        std::size_t available = sim->rx.size() - at;
        long length = frame_length_at(p, available);
        bool complete = length > 0 && static_cast<std::size_t>(length) <= available;
        // A partial frame waits for more bytes. Once the caller gives up, its first byte falls
        // through to the garbage count below, and the search goes on at the byte behind it.
        if (length == 0 || (length > 0 && !complete)) {
            if (!give_up) {
                break;
            }
        } else if (complete && trailer_ok(sim, at, static_cast<std::size_t>(length))) {
            // Reported before the request is accepted, so the log keeps the order of the bytes on
            // the line.
            log_garbage(sim, now);
            accept_request(sim, p, static_cast<std::size_t>(length), now);
            at += static_cast<std::size_t>(length);
            continue;
        }
        // Not a request here: a real one may begin at the next byte.
        ++sim->garbage_run;
        ++sim->counts.garbage_bytes;
        ++at;
    }
    // rx is trimmed only after the loop, so p and the indexes into rx_prefix stay valid during the
    // scan.
    rx_drop_front(sim, at);
    log_garbage(sim, now);
}

void power_off(Sim* sim, SimTime now) {
    sim->power = SimPower::Off;
    rx_clear(sim);
    // Waiting requests are lost with the power, but planned transmissions are kept: the answer to
    // a reset that ends in the boot loader still goes out.
    sim->requests.clear();
    sim->busy_until = now;
    sim->power_on_at = now + SimTime{sim->config.power_on_delay_ms} * 1000;
    sim->next_noise = now;
    log_line(sim, now, "power off for %u ms", sim->config.power_on_delay_ms);
}

void power_on(Sim* sim, SimTime now) {
    sim->power = SimPower::On;
    sim->power_on_at = kSimNever;
    rx_clear(sim);
    sim->garbage_run = 0;
    // With erase_on_first_write set, the next write after this power-on erases the flash again.
    sim->written_since_power_on = false;
    ++sim->counts.power_ons;
    log_line(sim, now, "power on: boot loader listening");
}

bool region_in_flash(const Sim* sim, std::uint32_t address, std::uint32_t length) {
    if (address < kFlashBase) {
        return false;
    }
    std::uint32_t offset = address - kFlashBase;
    // Compares against the room left instead of adding address and length, a sum that could wrap
    // and look small. With a flash of 0x1000 bytes and offset 0xF00, lengths up to 0x100 pass. An
    // empty region right at the end passes as well.
    return offset <= sim->config.flash_size && length <= sim->config.flash_size - offset;
}

// The CRC the device reports; with the wrong-CRC fault its first byte reads back inverted.
// Whole granules come from their kept CRCs, so the work is bounded by the region's granules.
std::uint16_t region_crc(Sim* sim, std::uint32_t offset, std::uint32_t length) {
    const std::uint8_t* flash = sim->flash.data();
    std::size_t at = offset;
    std::size_t end = std::size_t{offset} + length;
    std::uint16_t crc = kCrcInitial;
    if (sim->config.wrong_crc && length > kLinkProbeLength) {
        // Only the CRC sees the inverted byte; the flash keeps its contents. Stepping past it also
        // takes `at` off a granule boundary, so the kept CRC of that granule, which has the true
        // byte in it, is not used.
        std::uint8_t first = static_cast<std::uint8_t>(~flash[at]);
        crc = crc_run(crc, &first, 1);
        ++at;
    }
    while (at < end) {
        std::size_t granule = at / kSimCrcGranule;
        if (at % kSimCrcGranule == 0 && at + kSimCrcGranule <= end) {
            if (sim->granule_stale[granule]) {
                // Started from 0 rather than kCrcInitial, so the kept value does not depend on
                // what lies before the granule and can be joined to any register.
                sim->granule_crc[granule] = crc_run(0, flash + at, kSimCrcGranule);
                sim->granule_stale[granule] = 0;
            }
            crc = static_cast<std::uint16_t>(crc_zeros(crc, kSimCrcGranule) ^ sim->granule_crc[granule]);
            at += kSimCrcGranule;
        } else {
            // Handles the ragged ends of a region. With granules of G bytes, a region from G - 3
            // to 2G + 5 takes 3 bytes here, then one whole granule, then 5 bytes here again.
            std::size_t part = std::min(end, (granule + 1) * kSimCrcGranule) - at;
            crc = crc_run(crc, flash + at, part);
            at += part;
        }
    }
    return crc;
}

// Plans the answer (and the faults on it); returns when its own last byte goes out.
SimTime send_answer(Sim* sim, std::uint32_t number, std::vector<std::uint8_t> answer, SimTime now) {
    char what[64];
    std::snprintf(what, sizeof what, "answer %u", number);
    ++sim->counts.answers;
    // A region answer of 15 bytes is cut to 11 and gets a new trailer, 13 in all. The size check
    // leaves at least one byte in front of that trailer.
    if (contains(sim->config.short_answer, number) && answer.size() >= kTrailer + 3) {
        // Without the last two bytes it should carry (a checksum answer's CRC), yet well framed.
        answer.resize(answer.size() - kTrailer - 2);
        append_trailer(&answer);
        std::snprintf(what, sizeof what, "answer %u (short)", number);
    }
    // Must follow the shortening, whose fresh trailer would otherwise undo the damage.
    if (contains(sim->config.damage_trailer, number)) {
        answer.back() = static_cast<std::uint8_t>(~answer.back());
        std::snprintf(what, sizeof what, "answer %u (trailer damaged)", number);
    }
    SimTime last = now;
    if (const TimedFault* split = find_fault(sim->config.split_answer, number)) {
        // Rounds down: an answer of 15 bytes goes out as 7 bytes now and 8 bytes after the delay.
        std::size_t half = answer.size() / 2;
        last = now + SimTime{split->ms} * 1000;
        plan(sim, now, std::vector<std::uint8_t>(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(half)),
             std::string(what) + " first part", false, now);
        plan(sim, last, std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(half), answer.end()),
             std::string(what) + " second part", false, now);
    } else {
        plan(sim, now, answer, what, false, now);
    }
    // Taken before the duplicate and the noise move `last` on, because the start of the
    // application is timed from the answer itself.
    SimTime answered = last;
    if (const TimedFault* duplicate = find_fault(sim->config.duplicate_answer, number)) {
        last += SimTime{duplicate->ms} * 1000;
        plan(sim, last, answer, std::string(what) + " again (duplicate)", false, now);
    }
    if (sim->config.noise_bytes > 0) {
        // The delay runs from the last copy of the answer, so with a duplicate the noise comes
        // behind that one.
        plan(sim, last + SimTime{sim->config.noise_after_answer_ms} * 1000, noise_burst(sim), "noise", true, now);
    }
    return answered;
}

// `answered`: when the reset answer's last byte goes out; the application starts behind it.
void carry_out_reset(Sim* sim, SimTime now, SimTime answered) {
    sim->reset_done = true;
    sim->flash_dump_due = true;
    rx_clear(sim);
    // Requests that arrived behind the reset are dropped unanswered, as the boot loader has
    // stopped listening.
    sim->requests.clear();
    switch (sim->config.after_reset) {
    case AfterReset::Silent:
        // Nothing but a new sim_start leads out of Halted, since sim_advance powers on only from
        // Off. Bytes received now count as bytes_while_off, while transmissions already planned
        // still go out.
        sim->power = SimPower::Halted;
        log_line(sim, now, "reset: application started, line silent");
        break;
    case AfterReset::Application: {
        sim->power = SimPower::Halted;
        log_line(sim, now, "reset: application started");
        // Planned behind the reset answer's last byte: with no delay both go out in one burst.
        const char* banner = kSimApplicationBanner;
        plan(sim, answered + SimTime{sim->config.banner_delay_ms} * 1000,
             std::vector<std::uint8_t>(banner, banner + std::strlen(banner)), "application banner", false, now);
        break;
    }
    case AfterReset::BootLoader:
        log_line(sim, now, "reset: back to the boot loader");
        power_off(sim, now);
        break;
    }
}

// Carries out one queued request and plans its answer. Ignored and refused requests return early,
// leave the flash alone and set off no later fault. The hang-up and power-cycle faults strike
// after the flash has changed but before the answer is planned, so a block can be written without
// the sender hearing of it.
void process_request(Sim* sim, const SimRequest& request, SimTime now) {
    const std::uint8_t* frame = request.frame.data();
    std::uint32_t number = request.number;
    if (contains(sim->config.ignore_request, number)) {
        log_line(sim, now, "request %u ignored (fault)", number);
        return;
    }
    if (frame[2] == ResetRequest && sim->config.ignore_resets) {
        log_line(sim, now, "request %u: reset ignored (fault)", number);
        return;
    }
    std::vector<std::uint8_t> answer;
    switch (frame[2]) {
    case RegionChecksumRequest: {
        std::uint32_t address = be32(frame + 3);
        std::uint32_t length = be32(frame + 7);
        if (!region_in_flash(sim, address, length)) {
            ++sim->counts.refused;
            log_line(sim, now, "request %u refused: region outside the flash", number);
            return;
        }
        std::uint16_t crc = region_crc(sim, address - kFlashBase, length);
        // The answer repeats the request's first 11 bytes and adds the CRC; with the trailer it is
        // 15 bytes long.
        answer.assign(frame, frame + kRegionHeader);
        answer.push_back(static_cast<std::uint8_t>(crc >> 8));
        answer.push_back(static_cast<std::uint8_t>(crc));
        break;
    }
    case WriteBlockRequest: {
        std::uint32_t address = be32(frame + 3);
        // frame_length_at derived the frame's size from its length field, so this gives back the
        // field's value, which is at most kSimMaxBlockLength.
        std::uint32_t length = static_cast<std::uint32_t>(request.frame.size() - kBlockHeader - kTrailer);
        if (!region_in_flash(sim, address, length)) {
            ++sim->counts.refused;
            log_line(sim, now, "request %u refused: write outside the flash", number);
            return;
        }
        // Stands behind the range check, so a refused write neither erases the flash nor counts as
        // the first one.
        if (sim->config.erase_on_first_write && !sim->written_since_power_on) {
            std::fill(sim->flash.begin(), sim->flash.end(), std::uint8_t{0xFF});
            flash_changed(sim, 0, sim->flash.size());
            log_line(sim, now, "request %u: whole flash erased before the first write since power-on", number);
        }
        sim->written_since_power_on = true;
        std::memcpy(sim->flash.data() + (address - kFlashBase), frame + kBlockHeader, length);
        // Has to follow a change to the flash, or region_crc would go on answering from the
        // granule's old CRC.
        flash_changed(sim, address - kFlashBase, length);
        answer.assign(frame, frame + kBlockHeader);
        break;
    }
    default:
        answer.assign(frame, frame + kResetHeader);
        break;
    }
    append_trailer(&answer);
    // As request numbers start at 1, a hangup_after of 0 turns this fault off.
    if (sim->config.hangup_after == number) {
        log_line(sim, now, "line goes away after request %u (fault)", number);
        sim->hung_up = true;
        sim->power = SimPower::Halted;
        // Unlike a power cycle, a hang-up also discards the transmissions still planned, so
        // answers to earlier requests may be lost too.
        sim->requests.clear();
        sim->transmissions.clear();
        return;
    }
    if (contains(sim->config.power_cycle_after, number)) {
        log_line(sim, now, "power cycle after request %u (fault)", number);
        power_off(sim, now);
        return;
    }
    SimTime answered = send_answer(sim, number, std::move(answer), now);
    if (frame[2] == ResetRequest) {
        carry_out_reset(sim, now, answered);
    }
}

void transmit(Sim* sim, const SimTransmission& item, SimTime now) {
    if (item.is_noise) {
        // Noise gives way to traffic: it is dropped if bytes came in after it was planned, or if
        // bytes or requests are still waiting. It is dropped as well when the device is no longer
        // on. Answers and the banner skip these checks.
        bool request_begun = sim->last_rx > item.planned_at || !sim->rx.empty() || !sim->requests.empty();
        if (request_begun || sim->power != SimPower::On) {
            return;
        }
    }
    log_line(sim, now, "%s: %zu bytes:%s", item.what.c_str(), item.bytes.size(),
             hex_bytes(item.bytes.data(), item.bytes.size()).c_str());
    sim->out.insert(sim->out.end(), item.bytes.begin(), item.bytes.end());
}

}  // namespace

void sim_start(Sim* sim, const SimConfig& config, SimTime now) {
    *sim = Sim{};
    sim->config = config;
    sim->start = now;
    sim->flash.assign(config.flash_size, 0xFF);
    // Contents longer than the flash are cut off; shorter ones leave the rest at 0xFF.
    std::size_t given = std::min<std::size_t>(config.flash_contents.size(), config.flash_size);
    std::copy(config.flash_contents.begin(), config.flash_contents.begin() + static_cast<std::ptrdiff_t>(given),
              sim->flash.begin());
    // Rounded up so that a partial granule at the end has an entry for flash_changed to mark. All
    // entries start out stale and are worked out when region_crc first needs them.
    sim->granule_crc.assign((config.flash_size + kSimCrcGranule - 1) / kSimCrcGranule, 0);
    sim->granule_stale.assign(sim->granule_crc.size(), 1);
    rx_clear(sim);
    // xorshift never leaves the state 0 and would give nothing but zero bytes, so a seed of 0
    // becomes 1.
    sim->random_state = config.seed != 0 ? config.seed : 1;
    sim->power = SimPower::Off;
    // With delay_from_first_byte the device stays off until sim_receive hears something and sets
    // the real time.
    sim->power_on_at = config.delay_from_first_byte ? kSimNever : now + SimTime{config.power_on_delay_ms} * 1000;
    sim->next_noise = now;
    sim->busy_until = now;
    sim->line_free_ns = now * 1000;
    if (given == 0) {
        log_line(sim, now, "off; flash %#x bytes at %#x erased", config.flash_size, kFlashBase);
    } else {
        log_line(sim, now, "off; flash %#x bytes at %#x, the first %#zx given, the rest erased", config.flash_size,
                 kFlashBase, given);
    }
    sim_advance(sim, now);
}

// Call sim_advance for the same time first, since only it notices a due power-on or a frame gap.
// Otherwise these bytes count as received while off, or are joined to an old partial frame because
// last_rx has moved on.
void sim_receive(Sim* sim, const std::uint8_t* bytes, std::size_t count, SimTime now) {
    if (count == 0) {
        return;
    }
    if (!sim->heard_anything) {
        sim->heard_anything = true;
        if (sim->config.delay_from_first_byte && sim->power == SimPower::Off) {
            sim->power_on_at = now + SimTime{sim->config.power_on_delay_ms} * 1000;
        }
    }
    sim->last_rx = now;
    // The baud rate must not be 0. With 10 bits per byte, 9600 baud would give 1041666 ns.
    std::uint64_t byte_ns = std::uint64_t{kSimBitsPerByte} * 1000000000 / sim->config.baud_rate;
    for (std::size_t i = 0; i < count; ++i) {
        // Bytes handed over together are lined up one behind the other: three bytes on an idle
        // line end three byte times after now. Bytes sent while the device is off take up the line
        // too.
        sim->line_free_ns = std::max(sim->line_free_ns, now * 1000) + byte_ns;
        if (sim->power != SimPower::On) {
            ++sim->counts.bytes_while_off;
            continue;
        }
        rx_push(sim, bytes[i]);
        // Each byte's own line time decides when its frame is complete.
        take_frames(sim, now, false);
    }
    sim_advance(sim, now);
}

// Repeats until a pass finds nothing more to do, because one step can make another due at the same
// time: a request handled now may plan an answer for now. Time must not run backwards, or the
// unsigned now - last_rx would wrap and look like a long gap.
void sim_advance(Sim* sim, SimTime now) {
    bool again = true;
    while (again) {
        again = false;
        if (sim->power == SimPower::Off && sim->power_on_at <= now) {
            power_on(sim, now);
            again = true;
        }
        if (sim->power == SimPower::Off && sim->config.noise_bytes > 0 && sim->next_noise <= now) {
            std::vector<std::uint8_t> burst = noise_burst(sim);
            log_line(sim, now, "noise while off: %zu bytes:%s", burst.size(),
                     hex_bytes(burst.data(), burst.size()).c_str());
            sim->out.insert(sim->out.end(), burst.begin(), burst.end());
            // Counted from now, so a long jump in time brings one burst, not one for every period
            // missed.
            sim->next_noise = now + kSimNoisePeriodUs;
        }
        if (sim->power == SimPower::On && !sim->rx.empty() && now - sim->last_rx >= kSimFrameGapUs) {
            // When giving up, take_frames scans to the end and empties rx, so this step cannot
            // keep the loop going by itself.
            take_frames(sim, now, true);
            again = true;
        }
        if (sim->power == SimPower::On && !sim->requests.empty() && sim->requests.front().due <= now) {
            // Taken out of the queue first, because process_request may clear the queue while it
            // still uses the request.
            SimRequest request = std::move(sim->requests.front());
            sim->requests.pop_front();
            process_request(sim, request, now);
            again = true;
        }
        if (!sim->transmissions.empty() && sim->transmissions.front().due <= now) {
            SimTransmission item = std::move(sim->transmissions.front());
            sim->transmissions.erase(sim->transmissions.begin());
            transmit(sim, item, now);
            again = true;
        }
    }
}

// Mirrors the conditions in sim_advance and must change along with them: a missing one would let a
// caller wait past an event, and an extra one would wake it for nothing. Returns kSimNever when
// nothing is pending.
SimTime sim_next_event(const Sim* sim) {
    SimTime next = kSimNever;
    if (sim->power == SimPower::Off) {
        next = std::min(next, sim->power_on_at);
        if (sim->config.noise_bytes > 0) {
            next = std::min(next, sim->next_noise);
        }
    }
    if (sim->power == SimPower::On) {
        if (!sim->rx.empty()) {
            next = std::min(next, sim->last_rx + kSimFrameGapUs);
        }
        if (!sim->requests.empty()) {
            next = std::min(next, sim->requests.front().due);
        }
    }
    if (!sim->transmissions.empty()) {
        next = std::min(next, sim->transmissions.front().due);
    }
    return next;
}

std::string sim_summary(const Sim* sim) {
    const SimCounts& c = sim->counts;
    // Nine counts of up to ten digits and roughly 110 characters of text fit with room to spare.
    char text[320];
    std::snprintf(text, sizeof text,
                  "summary: requests %u (region %u, block %u, reset %u), answers %u, refused %u, "
                  "garbage bytes %u, bytes while off %u, power-ons %u",
                  c.requests, c.region_requests, c.block_requests, c.reset_requests, c.answers, c.refused,
                  c.garbage_bytes, c.bytes_while_off, c.power_ons);
    return text;
}
