// vxt7-sim: a simulated VXT7 boot loader on a pty pair. The core (sim_core) does
// the protocol; this file does the command line, the pty, the clock and signals.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pty_link.h"
#include "sim_core.h"

namespace {

// Parses the command line into Options, publishes one end of a pty pair and then drives a single
// Sim from one thread until a signal, a reset, a hang-up or a failure ends it. In each pass run
// calls sim_advance, sends the bytes it left in out, writes its log text, acts on its flags and
// then sleeps in poll until bytes, a signal or the next deadline arrive. Received bytes go into
// sim_receive, and what they cause is carried out at the top of the next pass. now_us and the
// timer share the monotonic clock, so times from the core serve directly as deadlines. main opens
// and closes everything around the loop and turns its ending into the exit status.
constexpr int kUsageExit = 2;
// At most this much is read per wake-up; anything beyond it stays in the pty and is read in the
// next pass.
constexpr std::size_t kReadChunk = 65536;
// Upper bound on one sleep. Events do not depend on it, since the timer descriptor wakes poll for
// them.
constexpr int kIdlePollMs = 1000;
// After the reset answer, wait for the tool to read it before the line goes.
constexpr SimTime kDrainLimitUs = 2000000;
// The tool's queue must stay empty this long before the line goes, so that a read just finished is
// not followed at once by a hang-up.
constexpr SimTime kDrainGraceUs = 100000;
// One hour, the largest value accepted for the options given in milliseconds.
constexpr std::uint32_t kMaxMs = 3600000;

// The defaults in this text are written out by hand (20, 50, 100 and 200 ms, 0xF8000, 921600
// baud), so a change to a constant or default in sim_core.h has to be repeated here.
const char kHelp[] =
    "Usage: vxt7-sim --link PATH [options]\n"
    "Plays the VXT7 boot loader on a pty pair. The tool's end of the line is published as\n"
    "the symlink PATH (for Wine: $WINEPREFIX/dosdevices/comN). When ready it prints\n"
    "\"listening on PATH -> /dev/pts/N\" on standard output.\n"
    "\n"
    "Line and device:\n"
    "  --link PATH               symlink to create for the tool's end (required)\n"
    "  --power-on-delay MS       stay off this long before the boot loader answers (default 0: at once)\n"
    "  --delay-from-first-byte   count the power-on delay from the first byte received, not from start\n"
    "  --flash-size BYTES        flash from 0x08008000, erased to 0xFF (default 0xF8000; 0x.. allowed)\n"
    "  --flash-in FILE           the flash starts with FILE's contents from 0x08008000, the rest\n"
    "                            erased (FILE may not be larger than the flash)\n"
    "  --no-pacing               answer as soon as a request is complete (no line or programming time)\n"
    "  --program-ms MS           flash programming time of a write block request (default 20)\n"
    "                            With pacing, a request counts as arrived when its bytes would have\n"
    "                            taken their time at 921600 baud, 11 bits a byte.\n"
    "  --answer-delay MS         extra handling time of every request before its answer (default 0)\n"
    "  --after-reset MODE        what runs after an acknowledged reset: silent (default: all bytes\n"
    "                            dropped, nothing sent), app (sends one banner line, then silent),\n"
    "                            boot (back to the boot loader: off for the power-on delay, then on)\n"
    "  --banner-delay MS         with --after-reset app, the banner comes MS after the reset answer\n"
    "                            (default 100; 0: in the same burst, right behind the answer)\n"
    "  --exit-after-reset        end once the reset answer has been read (flash file written)\n"
    "\n"
    "Faults (N counts the requests the powered device took, from 1; the N-th answer is the\n"
    "answer to the N-th request; LIST is N[,N...]):\n"
    "  --ignore-request LIST     the request is neither carried out nor answered\n"
    "  --damage-trailer LIST     the answer's last byte is inverted\n"
    "  --short-answer LIST       the answer lacks the last two bytes before its trailer (a checksum\n"
    "                            answer its CRC), under a valid trailer\n"
    "  --split-answer N:MS[,..]  the answer is sent in two halves with a pause of MS between\n"
    "  --duplicate-answer N[:MS][,..]  the answer is sent again MS later (default 50)\n"
    "  --noise BYTES[:MS]        bursts of BYTES random bytes every 50 ms while off, and MS\n"
    "                            (default 200) after each answer unless a request has begun by\n"
    "                            then; noise within a read of the tool spoils that read\n"
    "  --seed N                  seed of the noise (default 1)\n"
    "  --wrong-crc               checksum answers over more than 4 bytes (the verify) report\n"
    "                            the CRC of a flash whose first byte differs\n"
    "  --hangup-after N          the N-th request is carried out, then the pty is closed and\n"
    "                            the simulator ends\n"
    "  --power-cycle-after LIST  the request is carried out, not answered, and the device is off\n"
    "                            for the power-on delay (flash kept)\n"
    "  --erase-on-first-write    the first write block request carried out (not ignored or refused)\n"
    "                            after each power-on erases the whole flash to 0xFF, then writes\n"
    "                            its block\n"
    "  --ignore-resets           reset requests are taken (and counted) but neither carried out\n"
    "                            nor answered\n"
    "\n"
    "Record:\n"
    "  --log FILE                time-stamped log of requests, answers and events, ending in a\n"
    "                            \"summary:\" line with the counts (default: standard error)\n"
    "  --flash-out FILE          the flash contents, written after each reset, on SIGINT, SIGTERM\n"
    "                            or SIGHUP (then the simulator ends), and on SIGUSR1\n"
    "  --help                    this text\n"
    "\n"
    "Exit status: 0 after a signal, a hang-up fault or --exit-after-reset; 1 when the pty, the\n"
    "log or a flash file fails; 2 for a bad command line. The symlink is always removed.\n";

// An empty path means that its option was not given. The parser refuses empty arguments for all
// four paths, so the two cases cannot be confused.
struct Options {
    SimConfig config;
    std::string link_path;
    std::string log_path;
    std::string flash_path;
    std::string flash_in_path;
    bool exit_after_reset = false;
};

// The format must hold exactly one %s, which takes `what`. The result is false in every case, so a
// parser can report and fail in one return statement.
bool usage_error(const char* format, const char* what) {
    std::fprintf(stderr, "vxt7-sim: ");
    std::fprintf(stderr, format, what);
    std::fprintf(stderr, "\nUsage: vxt7-sim --link PATH [options]; try 'vxt7-sim --help'.\n");
    return false;
}

// A whole decimal number (or 0x hexadecimal where `base` is 0) within [low, high].
bool parse_number(const char* text, int base, std::uint64_t low, std::uint64_t high, std::uint64_t* value) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge positive
    // number. Asking for a digit first refuses those, and the empty string too.
    if (*text < '0' || *text > '9') {
        return false;
    }
    // An overflow shows only in errno, and strtoull does not clear errno on success, so an older
    // error would otherwise be taken for one of its own.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, base);
    // *end catches trailing text: in base 10, "20ms" stops at the m and "0x10" at the x, and both
    // are refused.
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Callers pass a `high` of at most UINT32_MAX, so the narrowing loses nothing. On failure *value
// is left alone.
bool parse_u32(const char* text, std::uint64_t low, std::uint64_t high, std::uint32_t* value) {
    std::uint64_t parsed;
    if (!parse_number(text, 10, low, high, &parsed)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(parsed);
    return true;
}

// Gives at least one part, even for an empty text, so callers may use element 0 unchecked. Empty
// parts are kept: "1,,3" becomes "1", "" and "3", and the number parser then refuses the middle
// one.
std::vector<std::string> split(const char* text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == '\0') {
            parts.push_back(part);
            part.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            part += *p;
        }
    }
    return parts;
}

// Numbers are appended, so giving an option twice joins its lists. Zero is refused because
// requests are counted from 1.
bool parse_list(const char* text, std::vector<std::uint32_t>* list) {
    for (const std::string& item : split(text, ',')) {
        std::uint32_t number;
        if (!parse_u32(item.c_str(), 1, UINT32_MAX, &number)) {
            return false;
        }
        list->push_back(number);
    }
    return true;
}

// N:MS items; with `default_ms` set, the :MS may be left out.
bool parse_timed_list(const char* text, const std::uint32_t* default_ms, std::vector<TimedFault>* list) {
    for (const std::string& item : split(text, ',')) {
        std::vector<std::string> fields = split(item.c_str(), ':');
        // The default is filled in first and overwritten only when the item has its own time. With
        // a default of 50, "3:200,5" gives request 3 with 200 ms and request 5 with 50 ms.
        TimedFault fault{0, default_ms ? *default_ms : 0};
        // Without a default a bare "5" is an error, which is how --split-answer insists on a pause
        // while --duplicate-answer does not.
        if (fields.size() > 2 || (fields.size() == 1 && !default_ms)) {
            return false;
        }
        if (!parse_u32(fields[0].c_str(), 1, UINT32_MAX, &fault.request)) {
            return false;
        }
        if (fields.size() == 2 && !parse_u32(fields[1].c_str(), 0, kMaxMs, &fault.ms)) {
            return false;
        }
        list->push_back(fault);
    }
    return true;
}

// Numbering starts at 256, above any character code, so no option can be mistaken for the ':' or
// '?' that getopt_long returns for errors.
enum OptionId {
    kLink = 256, kPowerOnDelay, kDelayFromFirstByte, kFlashSize, kNoPacing, kProgramMs, kAfterReset,
    kExitAfterReset, kIgnoreRequest, kDamageTrailer, kSplitAnswer, kDuplicateAnswer, kNoise, kSeed,
    kWrongCrc, kHangupAfter, kPowerCycleAfter, kLog, kFlashOut, kHelpOption, kFlashIn, kEraseOnFirstWrite,
    kIgnoreResets, kBannerDelay, kAnswerDelay, kShortAnswer,
};

// The third member is null in each entry, which makes getopt_long return the id in the fourth. The
// all-zero entry marks the end of the table and has to stay last.
const struct option kLongOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"power-on-delay", required_argument, nullptr, kPowerOnDelay},
    {"delay-from-first-byte", no_argument, nullptr, kDelayFromFirstByte},
    {"flash-size", required_argument, nullptr, kFlashSize},
    {"no-pacing", no_argument, nullptr, kNoPacing},
    {"program-ms", required_argument, nullptr, kProgramMs},
    {"after-reset", required_argument, nullptr, kAfterReset},
    {"exit-after-reset", no_argument, nullptr, kExitAfterReset},
    {"ignore-request", required_argument, nullptr, kIgnoreRequest},
    {"damage-trailer", required_argument, nullptr, kDamageTrailer},
    {"split-answer", required_argument, nullptr, kSplitAnswer},
    {"duplicate-answer", required_argument, nullptr, kDuplicateAnswer},
    {"noise", required_argument, nullptr, kNoise},
    {"seed", required_argument, nullptr, kSeed},
    {"wrong-crc", no_argument, nullptr, kWrongCrc},
    {"hangup-after", required_argument, nullptr, kHangupAfter},
    {"power-cycle-after", required_argument, nullptr, kPowerCycleAfter},
    {"log", required_argument, nullptr, kLog},
    {"flash-out", required_argument, nullptr, kFlashOut},
    {"help", no_argument, nullptr, kHelpOption},
    {"flash-in", required_argument, nullptr, kFlashIn},
    {"erase-on-first-write", no_argument, nullptr, kEraseOnFirstWrite},
    {"ignore-resets", no_argument, nullptr, kIgnoreResets},
    {"banner-delay", required_argument, nullptr, kBannerDelay},
    {"answer-delay", required_argument, nullptr, kAnswerDelay},
    {"short-answer", required_argument, nullptr, kShortAnswer},
    {nullptr, 0, nullptr, 0},
};

// False after a usage message. Sets *help when --help was given.
bool parse_command_line(int argc, char** argv, Options* options, bool* help) {
    const std::uint32_t duplicate_gap = kSimDefaultDuplicateGapMs;
    // With opterr at 0 and an option string that starts with a colon, getopt_long prints nothing
    // itself and reports a missing value as ':' instead of '?', so that the two errors get their
    // own messages below.
    opterr = 0;
    int id;
    int index = 0;
    while ((id = getopt_long(argc, argv, ":", kLongOptions, &index)) != -1) {
        SimConfig& c = options->config;
        // Stays true for options without a value; the others set it from their parser, and one
        // check after the switch reports a bad value for all of them.
        bool ok = true;
        std::uint64_t size = 0;
        switch (id) {
        case kLink: options->link_path = optarg; ok = !options->link_path.empty(); break;
        case kPowerOnDelay: ok = parse_u32(optarg, 0, kMaxMs, &c.power_on_delay_ms); break;
        case kDelayFromFirstByte: c.delay_from_first_byte = true; break;
        case kFlashSize:
            // Base 0 lets the size be given as 0x80000 as well as 524288. A size of 0 is refused.
            ok = parse_number(optarg, 0, 1, kSimMaxFlashSize, &size);
            c.flash_size = static_cast<std::uint32_t>(size);
            break;
        case kNoPacing: c.pacing = false; break;
        case kProgramMs: ok = parse_u32(optarg, 0, kMaxMs, &c.program_ms); break;
        case kAfterReset:
            if (std::strcmp(optarg, "silent") == 0) {
                c.after_reset = AfterReset::Silent;
            } else if (std::strcmp(optarg, "app") == 0) {
                c.after_reset = AfterReset::Application;
            } else if (std::strcmp(optarg, "boot") == 0) {
                c.after_reset = AfterReset::BootLoader;
            } else {
                ok = false;
            }
            break;
        case kExitAfterReset: options->exit_after_reset = true; break;
        case kIgnoreRequest: ok = parse_list(optarg, &c.ignore_request); break;
        case kDamageTrailer: ok = parse_list(optarg, &c.damage_trailer); break;
        case kShortAnswer: ok = parse_list(optarg, &c.short_answer); break;
        case kSplitAnswer: ok = parse_timed_list(optarg, nullptr, &c.split_answer); break;
        case kDuplicateAnswer: ok = parse_timed_list(optarg, &duplicate_gap, &c.duplicate_answer); break;
        case kNoise: {
            std::vector<std::string> fields = split(optarg, ':');
            // "16" sets the burst size and keeps the default time after an answer, while "16:0"
            // sets that time to 0. The size is read first, so a bad one fails before the time is
            // looked at.
            ok = fields.size() <= 2 && parse_u32(fields[0].c_str(), 1, 4096, &c.noise_bytes) &&
                 (fields.size() == 1 || parse_u32(fields[1].c_str(), 0, kMaxMs, &c.noise_after_answer_ms));
            break;
        }
        case kSeed: ok = parse_u32(optarg, 0, UINT32_MAX, &c.seed); break;
        case kWrongCrc: c.wrong_crc = true; break;
        case kHangupAfter: ok = parse_u32(optarg, 1, UINT32_MAX, &c.hangup_after); break;
        case kPowerCycleAfter: ok = parse_list(optarg, &c.power_cycle_after); break;
        case kLog: options->log_path = optarg; ok = !options->log_path.empty(); break;
        case kFlashOut: options->flash_path = optarg; ok = !options->flash_path.empty(); break;
        // Leaves at once, so --help works without --link and whatever follows it is not checked.
        case kHelpOption: *help = true; return true;
        case kFlashIn: options->flash_in_path = optarg; ok = !options->flash_in_path.empty(); break;
        case kEraseOnFirstWrite: c.erase_on_first_write = true; break;
        case kIgnoreResets: c.ignore_resets = true; break;
        case kBannerDelay: ok = parse_u32(optarg, 0, kMaxMs, &c.banner_delay_ms); break;
        case kAnswerDelay: ok = parse_u32(optarg, 0, kMaxMs, &c.answer_delay_ms); break;
        // optind has already moved past the option that lacks its value, so the entry before it is
        // the one to name.
        case ':': return usage_error("option %s needs a value", argv[optind - 1]);
        default: return usage_error("unknown option %s", argv[optind - 1]);
        }
        if (!ok) {
            // index is the table entry getopt_long matched last. It is valid here because the
            // option string defines no short options, so each id that gets this far came from the
            // table.
            return usage_error("bad value for --%s", kLongOptions[index].name);
        }
    }
    // GNU getopt_long moves arguments that are not options to the end, so any left over start at
    // optind.
    if (optind < argc) {
        return usage_error("unexpected argument %s", argv[optind]);
    }
    if (options->link_path.empty()) {
        return usage_error("%s is required", "--link PATH");
    }
    return true;
}

// Reads the --flash-in file into the config: 0, or the exit status after a message
// (a file larger than the flash is a bad command line).
int load_flash_in(Options* options) {
    // Needs the final flash_size, so it must run after the whole command line is parsed:
    // --flash-size may stand behind --flash-in.
    SimConfig& c = options->config;
    const char* path = options->flash_in_path.c_str();
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::fprintf(stderr, "vxt7-sim: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // One byte more than the flash holds tells a file that is too large, however large it is.
    c.flash_contents.resize(std::size_t{c.flash_size} + 1);
    std::size_t got = std::fread(c.flash_contents.data(), 1, c.flash_contents.size(), file);
    bool failed = std::ferror(file) != 0;
    // fclose may change errno, so the reason for a failed read is kept before the file is closed.
    int error = errno;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "vxt7-sim: cannot read %s: %s\n", path, std::strerror(error));
        return 1;
    }
    // Only a file that filled the extra byte gets here; one of exactly flash_size bytes passes.
    if (got > c.flash_size) {
        char format[96];
        // The message is built in two steps: %%s survives the first as %s, and usage_error then
        // puts the path there.
        std::snprintf(format, sizeof format, "--flash-in %%s is larger than the flash (%#x bytes)", c.flash_size);
        usage_error(format, path);
        return kUsageExit;
    }
    // Cut back to what the file really held, so the extra byte and the unfilled tail do not count
    // as contents and the core can treat the rest as erased.
    c.flash_contents.resize(got);
    return 0;
}

// Monotonic, so setting the system's date does not move events. 12 s and 345678901 ns give
// 12345678; the part below a microsecond is dropped.
SimTime now_us() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<SimTime>(now.tv_sec) * 1000000 + static_cast<SimTime>(now.tv_nsec) / 1000;
}

// Flushed each time, so someone following the log sees events as they happen and not when a stdio
// buffer fills.
void flush_log(Sim* sim, FILE* log) {
    if (!sim->log.empty()) {
        std::fputs(sim->log.c_str(), log);
        std::fflush(log);
        sim->log.clear();
    }
}

// Without --flash-out the path is empty and this counts as success, so callers need not ask
// whether the option was given.
bool write_flash(const Sim* sim, const std::string& path, FILE* log) {
    if (path.empty()) {
        return true;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file && std::fwrite(sim->flash.data(), 1, sim->flash.size(), file) == sim->flash.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up here after
    // fwrite has reported success.
    if (file && std::fclose(file) != 0) {
        ok = false;
    }
    if (ok) {
        std::fprintf(log, "flash written to %s\n", path.c_str());
    } else {
        std::fprintf(log, "could not write the flash to %s: %s\n", path.c_str(), std::strerror(errno));
        std::fprintf(stderr, "vxt7-sim: could not write %s: %s\n", path.c_str(), std::strerror(errno));
    }
    std::fflush(log);
    return ok;
}

// What the loop ended on.
enum class Ending { Signal, Reset, Hangup, Failure };

// Relies on the master being non-blocking: a full buffer then makes write fail and the rest is
// dropped, where a blocking write would stop the clock, the signals and everything else in the
// loop.
void send_out(Sim* sim, int master_fd, SimTime now) {
    std::size_t done = 0;
    while (done < sim->out.size()) {
        ssize_t n = write(master_fd, sim->out.data() + done, sim->out.size() - done);
        if (n > 0) {
            // write may take only part of the bytes; the loop goes on with the remainder.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Nobody reads the line and its buffer is full: the bytes are lost, as on a wire.
            char text[96];
            // Logged as time since the start: 1500000 us prints as 1.500000, padded on the left.
            // The text joins sim->log, which run writes out right after this call.
            SimTime since = now - sim->start;
            std::snprintf(text, sizeof text, "%6llu.%06llu %zu bytes lost: the line's buffer is full\n",
                          static_cast<unsigned long long>(since / 1000000),
                          static_cast<unsigned long long>(since % 1000000), sim->out.size() - done);
            sim->log += text;
            break;
        }
    }
    // Cleared even when bytes were lost, so they are not sent late in front of a newer answer.
    sim->out.clear();
}

// Asks the tool's end how many bytes wait there unread. A failed query counts as none, so it
// cannot hold up the ending.
std::size_t unread_by_tool(const PtyLink* link) {
    int waiting = 0;
    if (ioctl(link->slave_fd, FIONREAD, &waiting) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

// Arms `timer_fd` for the absolute monotonic time `at` (microseconds), or disarms it.
void arm_timer(int timer_fd, SimTime at) {
    // All zero means no repetition, and with the value left at zero the timer is disarmed, which
    // is what kSimNever asks for.
    struct itimerspec wake = {};
    if (at != kSimNever) {
        // A time already past (or 0, which would disarm) fires at once.
        SimTime when = std::max<SimTime>(at, 1);
        wake.it_value.tv_sec = static_cast<time_t>(when / 1000000);
        // The remainder in microseconds becomes nanoseconds: 12345678 is split into 12 s and
        // 345678000 ns.
        wake.it_value.tv_nsec = static_cast<long>(when % 1000000) * 1000;
    }
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &wake, nullptr);
}

// Each event is carried out at its own microsecond: the loop sleeps until the next one on an
// absolute deadline of the monotonic clock (the clock now_us reads), so no wake-up is
// rounded to whole milliseconds and no lateness adds up.
Ending run(Sim* sim, PtyLink* link, int signal_fd, int timer_fd, const Options& options, FILE* log) {
    // drain_since is set once, when the answer to the reset has gone out, and bounds the whole
    // wait. quiet_since is when the tool's queue was last found to have become empty. Both stay at
    // kSimNever unless --exit-after-reset applies.
    SimTime drain_since = kSimNever;
    SimTime quiet_since = kSimNever;
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        SimTime now = now_us();
        // The order matters: what falls due is carried out first, then its bytes and log lines are
        // taken, and only then are the flags looked at. So an answer or log line produced together
        // with a hang-up still leaves before the loop ends.
        sim_advance(sim, now);
        send_out(sim, link->master_fd, now);
        flush_log(sim, log);
        if (sim->hung_up) {
            return Ending::Hangup;
        }
        if (sim->flash_dump_due) {
            sim->flash_dump_due = false;
            if (!write_flash(sim, options.flash_path, log)) {
                return Ending::Failure;
            }
        }
        // Waiting until no transmission is planned lets a delayed banner, a second half or a
        // repeated answer go out before the drain begins.
        if (options.exit_after_reset && sim->reset_done && sim->transmissions.empty()) {
            if (drain_since == kSimNever) {
                drain_since = now;
            }
            // Reset answer out at 5.00 s and read at 5.03 s: the loop ends at about 5.13 s. If the
            // tool never reads it, the limit ends the loop at about 7.00 s.
            if (unread_by_tool(link) == 0) {
                if (quiet_since == kSimNever) {
                    quiet_since = now;
                }
                if (now - quiet_since >= kDrainGraceUs) {
                    return Ending::Reset;
                }
            } else {
                // Unread bytes have turned up again, so the grace period starts over with the next
                // empty queue.
                quiet_since = kSimNever;
            }
            if (now - drain_since >= kDrainLimitUs) {
                return Ending::Reset;
            }
        }
        // The tool's reading wakes no descriptor here, so while draining the queue has to be
        // looked at every 10 ms.
        int timeout = drain_since != kSimNever ? 10 : kIdlePollMs;
        // Set anew in each pass, because received bytes as well as sim_advance can change which
        // event comes next.
        arm_timer(timer_fd, sim_next_event(sim));
        struct pollfd fds[3] = {{link->master_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
        int ready = poll(fds, 3, timeout);
        if (ready < 0) {
            // An interrupted poll is no failure; the next pass works out the deadline again.
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "vxt7-sim: poll: %s\n", std::strerror(errno));
            return Ending::Failure;
        }
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(link->master_fd, buffer.data(), buffer.size());
            if (n > 0) {
                // The clock is read afresh because `now` dates from before poll, which may have
                // slept for a long time.
                sim_receive(sim, buffer.data(), static_cast<std::size_t>(n), now_us());
            }
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t expirations;
            // Reading takes the expiry count and makes the descriptor unreadable again. The count
            // itself is not needed: sim_advance at the top of the next pass does the work by the
            // clock.
            [[maybe_unused]] ssize_t cleared = read(timer_fd, &expirations, sizeof expirations);
        }
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1) {
                    // Only a snapshot: the loop goes on afterwards, even when the file could not
                    // be written.
                    write_flash(sim, options.flash_path, log);
                } else {
                    std::fprintf(log, "signal %u: ending\n", info.ssi_signo);
                    // SIGINT, SIGTERM and SIGHUP end up here. The flash is not written at this
                    // point; main does that for this ending.
                    return Ending::Signal;
                }
            }
        }
    }
}

}  // namespace

// Input files and the log are dealt with before the line is created, so a failure there ends the
// program before the symlink is made or the ready line is printed.
int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!parse_command_line(argc, argv, &options, &help)) {
        return kUsageExit;
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!options.flash_in_path.empty()) {
        if (int status = load_flash_in(&options); status != 0) {
            return status;
        }
    }
    FILE* log = stderr;
    if (!options.log_path.empty()) {
        // An existing log file is emptied.
        log = std::fopen(options.log_path.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "vxt7-sim: cannot open log %s: %s\n", options.log_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Signals are taken through a descriptor, so they cannot slip in between poll calls.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&signals, number);
    }
    // Must come before signalfd is of use: an unblocked signal would take its default action and
    // end the process without the link being closed or the flash written. Blocked, it stays
    // pending until run reads it.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // If stdout or the log goes to a pipe whose reader has left, the write fails instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    // Has to be the clock now_us reads, since arm_timer sets absolute times from it.
    int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);

    PtyLink link;
    // The tests run in order, so the line is opened only when both descriptors exist.
    if (signal_fd < 0 || timer_fd < 0 || !pty_link_open(&link, options.link_path)) {
        std::fprintf(stderr, "vxt7-sim: cannot create the line at %s: %s\n", options.link_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Adds the flag to those already set. send_out depends on it to notice a full buffer instead
    // of waiting.
    fcntl(link.master_fd, F_SETFL, fcntl(link.master_fd, F_GETFL) | O_NONBLOCK);
    std::printf("listening on %s -> %s\n", link.link_path.c_str(), link.slave_path.c_str());
    // Into a pipe stdout is fully buffered, so without the flush a script waiting for this line
    // would not see it.
    std::fflush(stdout);

    Sim state;
    Sim* sim = &state;
    // Started only after the line exists, so a power-on delay counted from the start does not
    // include the set-up time.
    sim_start(sim, options.config, now_us());
    Ending ending = run(sim, &link, signal_fd, timer_fd, options, log);
    // Closed before the flash file and the summary are written, so after a hang-up the tool does
    // not have to wait for them.
    pty_link_close(&link);
    // Bytes received in the last wake-up before a signal may have left log text that the loop did
    // not get round to writing.
    flush_log(sim, log);
    bool ok = ending != Ending::Failure;
    // After a reset the loop has already written the flash through flash_dump_due, and after a
    // failure it is not tried again.
    if (ending == Ending::Signal || ending == Ending::Hangup) {
        ok = write_flash(sim, options.flash_path, log) && ok;
    }
    std::fprintf(log, "%s\n", sim_summary(sim).c_str());
    std::fflush(log);
    // Only a log opened here is closed; stderr is left open.
    if (log != stderr) {
        std::fclose(log);
    }
    return ok ? 0 : 1;
}
