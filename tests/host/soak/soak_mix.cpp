/*
 * Turns a seed into one complete soak run: an image, what the device holds beforehand, the command
 * lines of the tool and the simulator, and a time bound. The fault kinds are drawn first, because
 * a wrong CRC changes which requests the tool sends; then the requests of a fault-free run are
 * numbered, and each fault that needs a request is aimed at one of those numbers. The settings
 * gathered on the way decide whether the tool must recover and how long it may take. All draws
 * come from one generator, so their order is part of what a seed means.
 */
#include "soak_mix.h"

#include <algorithm>
#include <cstdio>

namespace soak {
namespace {

// The tool's time-outs (see flash/flash_update.cpp and the engine): what the bound is made of.
constexpr double kLinkTimeoutS = 0.1;
constexpr double kDataTimeoutS = 10.0;    // the first block, the verify, the whole-image compare
constexpr double kCompareTimeoutS = 1.0;  // a block's checksum under --changed-only
constexpr double kMinAckTimeoutS = 1.0;
// Later blocks wait this many times the slowest acknowledgement, but not less than
// kMinAckTimeoutS.
constexpr double kAckTimeoutFactor = 4.0;
constexpr double kResetLimitS = 1.0;
constexpr double kReadOverrunS = 0.05;  // a wait may end this much past its deadline
constexpr double kProcessSlackS = 2.0;  // start, records, exit

// splitmix64: the same numbers from a seed on every machine and library.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, as it is the divisor.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Both ends are included: between(1, 4) is 1 plus a number from 0 to 3.
    std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }
    bool one_in(std::uint32_t n) { return below(n) == 0; }
};

enum class Kind {
    Drop, Corrupt, Split, Duplicate, Delay, Noise, Unplug, PowerCycle, WrongCrc, ShortVerify, IgnoreResets,
    Banner, Sigint,
};

struct Weighted {
    Kind kind;
    std::uint32_t weight;
    // draw_mix throws away a second draw of such a kind, while the others may come up several
    // times in one run.
    bool once;  // a setting of the whole run rather than of one answer
};

// The weights add up to 21, so a dropped answer comes up in 3 of 21 draws.
const Weighted kKinds[] = {
    {Kind::Drop, 3, false},      {Kind::Corrupt, 2, false},    {Kind::Split, 2, false},
    {Kind::Duplicate, 2, false}, {Kind::Delay, 1, true},       {Kind::Noise, 1, true},
    {Kind::Unplug, 1, false},    {Kind::PowerCycle, 2, false}, {Kind::WrongCrc, 1, true},
    {Kind::ShortVerify, 2, false}, {Kind::IgnoreResets, 1, true}, {Kind::Banner, 1, true},
    {Kind::Sigint, 2, true},
};

Kind draw_kind(Random* random) {
    std::uint32_t total = 0;
    for (const Weighted& w : kKinds) {
        total += w.weight;
    }
    // Walks the table, taking off each weight that is passed: a pick of 4 passes Drop, leaving 1,
    // which is below 2 and selects Corrupt. As pick is below the total, the loop returns before
    // the table ends.
    std::uint32_t pick = random->below(total);
    for (const Weighted& w : kKinds) {
        if (pick < w.weight) {
            return w.kind;
        }
        pick -= w.weight;
    }
    return Kind::Drop;
}

bool once(Kind kind) {
    for (const Weighted& w : kKinds) {
        if (w.kind == kind) {
            return w.once;
        }
    }
    return false;
}

Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t x = seed;
    for (std::uint8_t& byte : bytes) {
        x = x * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>((x >> 16) % 255 + 1);  // no zeros: padding stays visible
    }
    return bytes;
}

// The numbers the device gives the tool's requests when nothing goes wrong. Faults only add
// requests (resends), so a request's number in a faulty run is never smaller.
struct Numbering {
    // The first request is the link probe, which is why number_requests counts on from 2.
    std::uint32_t link = 1;
    // With skip_if_current the first entry is the compare of the whole image; the compares of
    // single blocks follow it.
    std::vector<std::uint32_t> compares;
    std::vector<std::uint32_t> writes;
    std::uint32_t verify = 0;  // 0: none
    std::uint32_t reset = 0;
};

// Two blocks with the first current, both options on and a right CRC: whole compare 2, block
// compares 3 and 4, one write 5, verify 6, reset 7. appears_current must be set beforehand.
Numbering number_requests(const Mix& mix, bool wrong_crc) {
    Numbering n;
    std::uint32_t next = 2;
    if (mix.skip_if_current) {
        n.compares.push_back(next++);
        // An image that looks current needs no writes and no verify, so the reset follows as
        // request 3 and verify stays 0.
        if (mix.appears_current) {
            n.reset = next;
            return n;
        }
    }
    for (std::size_t block = 0; block < mix.blocks; ++block) {
        if (mix.changed_only) {
            n.compares.push_back(next++);
        }
    }
    for (std::size_t block = 0; block < mix.blocks; ++block) {
        // Under a wrong CRC every block looks changed, so all of them are written whatever the
        // device holds.
        if (!mix.changed_only || wrong_crc || !mix.block_current[block]) {
            n.writes.push_back(next++);
        }
    }
    n.verify = next++;
    n.reset = next;
    return n;
}

struct Target {
    std::uint32_t number;
    std::string what;
};

// The list must not be empty. The number in the text is the place in the list, not the block in
// the image: with changed_only, "block 1" may be the image's second block.
Target pick(Random* random, const std::vector<std::uint32_t>& list, const char* what) {
    std::size_t index = random->below(static_cast<std::uint32_t>(list.size()));
    return {list[index], std::string(what) + " " + std::to_string(index + 1)};
}

// A request to aim an answer's fault at: each kind of request about as often as the others.
Target draw_target(Random* random, const Numbering& n) {
    // Draws again when the chosen kind of request does not occur in this run. It ends because the
    // link probe and the last case are possible in every run.
    for (;;) {
        switch (random->below(6)) {
        case 0: return {n.link, "the link probe"};
        case 1:
            if (!n.compares.empty()) {
                return pick(random, n.compares, "compare");
            }
            break;
        case 2:
        case 3:
            if (!n.writes.empty()) {
                return pick(random, n.writes, "block");
            }
            break;
        case 4:
            if (n.verify != 0) {
                return {n.verify, "the verify"};
            }
            break;
        default: {
            // Reaches two past the reset, to numbers that come up once requests have been
            // repeated.
            std::uint32_t number = random->between(1, n.reset + 2);
            return {number, number >= n.reset ? "the reset or later" : "a request"};
        }
        }
    }
}

std::string number_text(std::uint32_t value) {
    return std::to_string(value);
}

}  // namespace

Bytes extended(const Bytes& image) {
    Bytes padded = image;
    // Rounds up to whole blocks: one byte more than a block becomes two blocks, and an exact
    // multiple stays as it is. The generated image has no zero bytes, so the padding can be told
    // apart.
    padded.resize((image.size() + kBlock - 1) / kBlock * kBlock, 0x00);
    return padded;
}

// Every draw moves the same generator on, so adding, removing or reordering one changes the later
// values, and a seed noted from a failed run would then give a different mix.
Mix draw_mix(std::uint64_t seed) {
    Random random{seed};
    Mix mix;
    mix.seed = seed;
    mix.blocks = random.between(1, 4);
    // The last block gets from one byte to a full block, so the image fills exactly mix.blocks
    // blocks once it is padded.
    mix.image = pseudo_random((mix.blocks - 1) * kBlock + random.between(1, kBlock), random.below(1u << 31));
    Bytes held = extended(mix.image);

    // What the device holds: nothing, some of the image's blocks, or all of them.
    std::uint32_t start = random.below(3);
    mix.block_current.assign(mix.blocks, start == 2);
    // held starts as the padded image, and about half of its blocks are replaced by other data.
    // All blocks may stay current by chance; the later test looks at the blocks, not at start.
    if (start == 1) {
        Bytes other = pseudo_random(held.size(), random.below(1u << 31));
        for (std::size_t block = 0; block < mix.blocks; ++block) {
            mix.block_current[block] = random.one_in(2);
            if (!mix.block_current[block]) {
                std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(block * kBlock), kBlock,
                            held.begin() + static_cast<std::ptrdiff_t>(block * kBlock));
            }
        }
    }
    if (start != 0) {
        mix.flash_in = held;
    }
    const char* start_text[] = {"erased", "partly current", "current"};
    mix.changed_only = random.one_in(3);
    mix.skip_if_current = random.one_in(3);
    mix.retries = random.between(1, 3);

    // The faults' kinds first: a wrong CRC changes which requests the tool sends.
    std::vector<Kind> kinds;
    std::uint32_t count = random.between(1, 4);
    // Repeats of run-wide kinds are not counted, so the loop goes on until it has the wanted
    // number of usable faults.
    while (kinds.size() < count) {
        Kind kind = draw_kind(&random);
        if (!once(kind) || std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
            kinds.push_back(kind);
        }
    }
    bool wrong_crc = std::find(kinds.begin(), kinds.end(), Kind::WrongCrc) != kinds.end();
    mix.appears_current = !wrong_crc && std::all_of(mix.block_current.begin(), mix.block_current.end(),
                                                    [](bool current) { return current; });
    Numbering n = number_requests(mix, wrong_crc);

    bool paced = random.one_in(4);
    std::uint32_t program_ms = 20;
    std::uint32_t delay_ms = 0;
    std::uint32_t power_on_ms = 0;
    std::uint32_t longest_split_ms = 0;
    std::uint32_t failures = 0;  // answers the tool may miss, each costing one resend at most
    bool unrecoverable = false;
    std::vector<std::string>& sim = mix.sim_args;
    for (Kind kind : kinds) {
        // Three of four short answers go to the verify, or to the first compare when there is no
        // verify; the rest may hit any request. The other kinds draw a target even if they do not
        // use it.
        Target target = kind == Kind::ShortVerify && (n.verify != 0 || !n.compares.empty()) && !random.one_in(4)
                            ? Target{n.verify != 0 ? n.verify : n.compares[0], n.verify != 0 ? "the verify" : "compare 1"}
                            : draw_target(&random, n);
        std::string at = " " + number_text(target.number) + " (" + target.what + ")";
        bool at_reset = target.number >= n.reset;
        switch (kind) {
        case Kind::Drop:
            // Unlike a corrupt answer, a dropped one does not make the run unrecoverable when it
            // falls on the reset.
            sim.insert(sim.end(), {"--ignore-request", number_text(target.number)});
            mix.faults.push_back("answer dropped" + at);
            ++failures;
            break;
        case Kind::Corrupt:
            sim.insert(sim.end(), {"--damage-trailer", number_text(target.number)});
            mix.faults.push_back("answer corrupt" + at);
            ++failures;
            // A reset carried out whose answer is lost: the device runs its application.
            unrecoverable = unrecoverable || at_reset;
            break;
        case Kind::Split: {
            std::uint32_t ms = random.between(1, 300);
            // The longest split goes into the time bound, since it can delay an acknowledgement
            // and with it the time-outs of later blocks.
            longest_split_ms = std::max(longest_split_ms, ms);
            sim.insert(sim.end(), {"--split-answer", number_text(target.number) + ":" + number_text(ms)});
            mix.faults.push_back("answer split" + at + " by " + number_text(ms) + " ms");
            ++failures;  // among pipelined answers the halves are lost
            break;
        }
        case Kind::Duplicate: {
            std::uint32_t ms = random.between(0, 500);
            sim.insert(sim.end(), {"--duplicate-answer", number_text(target.number) + ":" + number_text(ms)});
            mix.faults.push_back("answer duplicated" + at + " after " + number_text(ms) + " ms");
            break;
        }
        case Kind::Delay:
            delay_ms = random.between(1, 200);
            sim.insert(sim.end(), {"--answer-delay", number_text(delay_ms)});
            mix.faults.push_back("every answer delayed " + number_text(delay_ms) + " ms");
            break;
        case Kind::Noise: {
            std::uint32_t bytes = random.between(1, 48);
            std::uint32_t ms = random.between(0, 300);
            sim.insert(sim.end(), {"--noise", number_text(bytes) + ":" + number_text(ms), "--seed",
                                   number_text(random.below(1u << 31))});
            mix.faults.push_back("noise, " + number_text(bytes) + " bytes " + number_text(ms) + " ms after answers");
            mix.broken_requests_possible = true;
            break;
        }
        case Kind::Unplug:
            sim.insert(sim.end(), {"--hangup-after", number_text(target.number)});
            mix.faults.push_back("unplugged after request" + at);
            unrecoverable = true;
            mix.broken_requests_possible = true;
            break;
        case Kind::PowerCycle:
            // The power-on delay is one setting of the simulator, so a second power cycle uses the
            // value already drawn and adds just its request number.
            if (power_on_ms == 0) {
                power_on_ms = random.between(100, 400);
                sim.insert(sim.end(), {"--power-on-delay", number_text(power_on_ms)});
            }
            sim.insert(sim.end(), {"--power-cycle-after", number_text(target.number)});
            mix.faults.push_back("power cycle of " + number_text(power_on_ms) + " ms after request" + at);
            mix.broken_requests_possible = true;
            ++failures;
            break;
        case Kind::WrongCrc:
            sim.push_back("--wrong-crc");
            mix.faults.push_back("wrong CRC");
            unrecoverable = true;
            break;
        case Kind::ShortVerify:
            sim.insert(sim.end(), {"--short-answer", number_text(target.number)});
            mix.faults.push_back("answer short" + at);
            ++failures;
            unrecoverable = unrecoverable || at_reset;
            break;
        case Kind::IgnoreResets:
            sim.push_back("--ignore-resets");
            mix.faults.push_back("reset answers dropped");
            unrecoverable = true;
            break;
        case Kind::Banner:
            sim.insert(sim.end(), {"--after-reset", "app", "--banner-delay", "0"});
            mix.faults.push_back("application banner right behind the reset answer");
            break;
        case Kind::Sigint:
            // Pacing is forced so that the update lasts long enough to be interrupted. With 4
            // blocks the signal comes between 0 and 1299 ms.
            paced = true;
            mix.sigint_ms = static_cast<int>(random.below(300 + static_cast<std::uint32_t>(mix.blocks) * 250));
            mix.faults.push_back("SIGINT at " + number_text(static_cast<std::uint32_t>(mix.sigint_ms)) + " ms");
            unrecoverable = true;
            break;
        }
    }
    if (paced) {
        program_ms = random.one_in(2) ? 20 : random.between(1, 20);
        sim.insert(sim.end(), {"--program-ms", number_text(program_ms)});
    } else {
        sim.push_back("--no-pacing");
    }
    if (!mix.flash_in.empty()) {
        // The harness adds the file's path behind this option.
        sim.push_back("--flash-in");
    }
    // All the failures might hit the same request, so their total must fit the retries of one
    // request: two drops and a split with 2 retries make 3 failures, and recovery is not demanded.
    mix.recoverable = !unrecoverable && failures <= mix.retries;

    mix.tool_args = {"--wait", number_text(kWaitSeconds), "--retries", number_text(mix.retries)};
    if (mix.changed_only) {
        mix.tool_args.push_back("--changed-only");
    }
    if (mix.skip_if_current) {
        mix.tool_args.push_back("--skip-if-current");
    }

    // The bound: every request sent as often as the retries allow, each send waiting its
    // whole time-out. Later blocks wait 4 x the slowest acknowledgement, which is at most
    // what this device can take: its queue of link probes behind a delay, its line and
    // programming time, a split.
    double sends = mix.retries + 1.0;
    // Without delay, split or pacing this is 0.1 s, and the one-second minimum applies. With a 200
    // ms delay, a 300 ms split and 20 ms programming it is 1100 + 600 + 220 ms, or 1.92 s, which
    // makes later blocks wait 7.68 s.
    double slowest_s = (2.0 * (delay_ms + longest_split_ms + 50) + delay_ms * (delay_ms / 100 + 1) +
                        (paced ? program_ms + 200 : 0)) / 1000.0;
    double later_ack_s = std::max(kMinAckTimeoutS, kAckTimeoutFactor * slowest_s);
    double bound = kWaitSeconds + kLinkTimeoutS + kReadOverrunS;
    // The whole-image compare has the long time-out, so it is taken out of the block compares.
    // number_requests adds it under the same condition, which keeps the subtraction below from
    // going under zero.
    std::size_t whole_compares = mix.skip_if_current ? 1 : 0;
    bound += sends * (kDataTimeoutS + kReadOverrunS) * static_cast<double>(whole_compares);
    bound += sends * (kCompareTimeoutS + kReadOverrunS) * static_cast<double>(n.compares.size() - whole_compares);
    if (!n.writes.empty()) {
        // The first block waits the long data time-out, as no acknowledgement has been measured
        // yet; the others wait later_ack_s.
        bound += sends * (kDataTimeoutS + kReadOverrunS);
        bound += sends * (later_ack_s + kReadOverrunS) * static_cast<double>(n.writes.size() - 1);
    }
    if (n.verify != 0) {
        // With 1 retry there are 2 sends, so the verify adds 2 x 10.05 = 20.1 s.
        bound += sends * (kDataTimeoutS + kReadOverrunS);
    }
    mix.bound_seconds = bound + kResetLimitS + kLinkTimeoutS + kProcessSlackS;

    char text[160];
    std::snprintf(text, sizeof text, "%zu blocks (%zu bytes), flash %s, %s", mix.blocks, mix.image.size(),
                  start_text[start], paced ? "paced" : "unpaced");
    mix.setup = text;
    return mix;
}

// The setup, the tool's options, the faults and the recoverable mark on one line, for the report
// of a failed run.
std::string describe(const Mix& mix) {
    std::string text = mix.setup;
    for (const std::string& arg : mix.tool_args) {
        text += " " + arg;
    }
    text += ";";
    for (std::size_t i = 0; i < mix.faults.size(); ++i) {
        text += (i == 0 ? " " : ", ") + mix.faults[i];
    }
    text += mix.recoverable ? " [recoverable]" : "";
    return text;
}

}  // namespace soak
