// vxt7-sim as a process: its command line, and the engine updating it over a real pty
// through the native seam, stepped every 10 ms like the window's timer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/job_step.h"
#include "engine/seam.h"
#include "engine/update_job.h"
#include "host_report.h"
#include "serial/serial_posix.h"

// Passed to posix_spawn so the simulator inherits the test's environment; POSIX leaves it to the
// program to declare this variable.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// These limits are ceilings, not delays: each wait ends as soon as its condition holds, so a
// generous value costs time only when something has gone wrong.
constexpr int kStartLimitMs = 5000;
constexpr int kExitLimitMs = 10000;
constexpr int kUpdateLimitMs = 60000;
// The size of a flash dump when no --flash-size is given, 1,015,808 bytes. It also appears as
// 0xf8000 in the message expected for an oversized --flash-in file.
constexpr std::uint32_t kTestFlashSize = 0xF8000;

// A directory that lives as long as its test. The tests declare it before the simulator and the
// update, so it is destroyed after them and the child has ended before its files are removed, even
// when a failed ASSERT returns early.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char name[] = "/tmp/vxt7-sim-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// lstat looks at the path itself, so a symbolic link whose target has gone still counts as
// present. With stat, a link left behind by an ended simulator would look like one that was
// removed.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A file that cannot be opened reads as an empty string; callers notice through the size or the
// text they then look for.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return Bytes(text.begin(), text.end());
}

// The simulator as a child process; its stdout and stderr come through pipes.
struct SimProcess {
    // Stays positive after the process has been reaped, so code that sends signals has to look at
    // status as well.
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    // -1 until the process has been reaped, then its exit code, or 128 plus the signal number if a
    // signal ended it.
    int status = -1;

    // Spawns the simulator with its output redirected into two pipes. The arguments are taken by
    // value because the program path is put in front of them and argv needs writable strings.
    bool start(std::vector<std::string> args) {
        int out_pipe[2], err_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
        // Has to come before argv is built: inserting moves the strings, and pointers taken
        // earlier would no longer be valid.
        args.insert(args.begin(), VXT7_SIM_PATH);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, and it takes the path as
        // given without searching PATH.
        int failed = posix_spawn(&pid, VXT7_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copies of the write ends must go. While one stays open a read never reports
        // end of file, and drain() would block for good after the child has ended.
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
        return failed == 0;
    }
    // Reads both pipes for up to `ms`, until `until` says stop.
    template <typename Stop>
    void pump(int ms, Stop until) {
        // Besides collecting output, pumping keeps the pipes from filling up, which would block
        // the simulator in a write. The condition is tested before each poll, so a pump whose
        // condition already holds reads nothing.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!until() && Clock::now() < deadline) {
            struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
            // The 10 ms time-out lets the condition and the deadline be checked again while the
            // simulator is silent. A time-out and an interrupted poll are handled alike: go round
            // again.
            if (poll(fds, 2, 10) <= 0) {
                continue;
            }
            char chunk[4096];
            for (int i = 0; i < 2; ++i) {
                // A pipe whose writer has closed can report POLLHUP without POLLIN. Reading it
                // then gives 0, and the pump stops early once the process itself has been reaped
                // as well.
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
                    if (n > 0) {
                        (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(n));
                    } else if (n == 0 && exited_now()) {
                        return;
                    }
                }
            }
        }
    }
    bool wait_ready() {
        pump(kStartLimitMs, [this] { return out.find('\n') != std::string::npos; });
        // Both conditions are checked again because the pump also returns at its deadline or when
        // the process ends. rfind with position 0 is a starts-with test, so any other text printed
        // first counts as not ready.
        return out.rfind("listening on ", 0) == 0 && out.find('\n') != std::string::npos;
    }
    // Polls without blocking and remembers the answer. A process can be reaped once, so after the
    // first success the stored status is used and waitpid is not called again.
    bool exited_now() {
        if (status == -1 && pid > 0) {
            int raw;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                // The shell's convention: a simulator killed by SIGKILL, signal 9, shows as 137,
                // so a death by signal is not mistaken for exit status 0.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
        }
        return status != -1;
    }
    // The exit status, or -1 if it has not ended within the limit; then the rest of its output.
    int wait_exit(int ms = kExitLimitMs) {
        pump(ms, [this] { return exited_now(); });
        // The pipes are drained after the exit because drain() uses blocking reads, which reach
        // end of file once the write ends are closed. Draining a running simulator could hang the
        // test.
        if (exited_now()) {
            drain(out_fd, &out);
            drain(err_fd, &err);
        }
        return status;
    }
    static void drain(int fd, std::string* text) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            text->append(chunk, static_cast<std::size_t>(n));
        }
    }
    void signal(int number) {
        // The guard matters twice: kill with pid -1 would reach every process the user may signal,
        // and a reaped pid may already belong to another process.
        if (pid > 0 && status == -1) {
            kill(pid, number);
        }
    }
    // A failed ASSERT leaves a test with the simulator still running. It is killed here, and the
    // blocking waitpid reaps it so that no zombie stays behind.
    ~SimProcess() {
        if (pid > 0 && !exited_now()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
    }
};

// Runs the simulator to its end with the given arguments.
int run_sim(const std::vector<std::string>& args, SimProcess* sim) {
    if (!sim->start(args)) {
        return -1;
    }
    return sim->wait_exit();
}

// An extended image: pseudo-random data whose last stretch is zero, as the padding is.
Bytes test_image(std::int32_t size) {
    Bytes image(static_cast<std::size_t>(size), 0);
    std::uint32_t x = 0x1234567;
    // The loop stops 0x1000 bytes before the end: for a size of 0x9000 the bytes up to 0x7FFF are
    // filled and the last 0x1000 stay zero. An image of 0x1000 bytes or fewer is all zero.
    for (std::size_t i = 0; i + 0x1000 < image.size(); ++i) {
        x = x * 1103515245 + 12345;
        // Taken from the middle of the word, because the low bits of such a generator repeat after
        // a short period.
        image[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

// One engine job together with all it points to. The job holds raw pointers into image and frame,
// so an Update must stay where it was built and neither vector may be resized while the job is in
// use.
struct Update {
    Bytes image;
    Bytes frame = Bytes(kFrameBufferSize, 0);
    UpdateJob job{};
    HostReport report;
    double seconds = 0;

    explicit Update(std::int32_t size) : image(test_image(size)) {
        job.port_handle = kNoPort;
        job.baud_rate = kBaudRate;
        job.node_address = kNodeAddress;
        job.read_size = kFrameBufferSize;
        job.frame_buffer = frame.data();
        job.image_buffer = image.data();
        job.flash_base = kFlashBase;
        job.extended_size = size;
    }
    ~Update() {
        // Ends the capture before the report member is destroyed, so that no later engine message
        // is directed at it.
        capture_report(nullptr);
        close_tty(job.port_handle);
    }
    bool open(const std::string& path) {
        // The job keeps a pointer into the caller's string, so that string has to outlive the job.
        // The tests declare the link path before the Update.
        job.port_path = path.c_str();
        job.port_handle = open_tty(path.c_str());
        return job.port_handle != kNoPort && configure_tty(job.port_handle, kBaudRate, 20) == 0;
    }
    // Steps the job every 10 ms until it ends (or `stop` says so), like the window's timer.
    template <typename Stop>
    void run(Stop stop, int limit_ms = kUpdateLimitMs) {
        capture_report(&report);
        job.state = Start;
        auto begin = Clock::now();
        auto deadline = begin + std::chrono::milliseconds(limit_ms);
        // When the limit passes, the job's state is left as it is, and the caller's check of the
        // state then fails. The condition runs once before each step, so it may also carry
        // bookkeeping of its own.
        while (job.state != Done && job.state != Failed && !stop() && Clock::now() < deadline) {
            job_step(&job);
            pause_ms(10);
        }
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        capture_report(nullptr);
    }
    void run() {
        run([] { return false; });
    }
};

// The flash holds the image at its base and is erased beyond it.
void expect_flash_holds(const Bytes& flash, const Bytes& image, const char* what) {
    // The size comes first because the comparisons below would run past the end of a short or
    // empty dump. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(flash.size(), kTestFlashSize) << what;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << what;
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                            [](std::uint8_t b) { return b == 0xFF; }))
        << what;
}

// The link may take a few probes (an instant answer to the first one is read together with the
// second's), so only the blocks and resets are counted exactly.
std::string summary_counts(std::int32_t blocks, std::int32_t resets) {
    // summary_counts(3, 1) gives ", block 3, reset 1)". The closing parenthesis is part of the
    // text so that "reset 1" does not also match "reset 10".
    return ", block " + std::to_string(blocks) + ", reset " + std::to_string(resets) + ")";
}

TEST(SimCommandLine, BadCommandLinesGetUsageAndExitTwo) {
    TempDir dir;
    std::string link = dir.file("com40");
    // Each row is refused as a whole. The first and last leave out the required --link; the others
    // have an option without its value, a malformed or out-of-range value, or an argument that is
    // not known.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"--link"},
        {"--link", link, "--bogus"},
        {"--link", link, "stray"},
        {"--link", link, "--noise", "0"},
        {"--link", link, "--noise", "4:"},
        {"--link", link, "--program-ms", "20ms"},
        {"--link", link, "--power-on-delay", "-1"},
        {"--link", link, "--flash-size", "0"},
        {"--link", link, "--flash-size", "0x8000000"},
        {"--link", link, "--split-answer", "3"},
        {"--link", link, "--duplicate-answer", "2:5:6"},
        {"--link", link, "--ignore-request", "1,,2"},
        {"--link", link, "--ignore-request", "0"},
        {"--link", link, "--after-reset", "later"},
        {"--link", link, "--hangup-after", "99999999999"},
        {"--link", link, "--banner-delay", "soon"},
        {"--link", link, "--answer-delay", "-5"},
        {"--link", link, "--flash-in", ""},
        {"--power-on-delay", "10"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string shown;
        for (const std::string& arg : args) {
            shown += arg + " ";
        }
        SimProcess sim;
        EXPECT_EQ(run_sim(args, &sim), 2) << shown;
        EXPECT_NE(sim.err.find("Usage: vxt7-sim --link PATH"), std::string::npos) << shown << sim.err;
        EXPECT_TRUE(sim.out.empty()) << shown;
        // A refused command line must not have created the link before the error was noticed.
        EXPECT_FALSE(exists(link)) << shown;
    }
}

TEST(SimCommandLine, HelpNamesEveryOption) {
    SimProcess sim;
    // Help is a success: it needs no --link and goes to stdout, while usage errors exit with 2 and
    // write to stderr.
    ASSERT_EQ(run_sim({"--help"}, &sim), 0);
    for (const char* option :
         {"--link PATH", "--power-on-delay MS", "--delay-from-first-byte", "--flash-size BYTES", "--no-pacing",
          "--program-ms MS", "--after-reset MODE", "--exit-after-reset", "--ignore-request LIST",
          "--damage-trailer LIST", "--split-answer N:MS", "--duplicate-answer N[:MS]", "--noise BYTES[:MS]",
          "--seed N", "--wrong-crc", "--hangup-after N", "--power-cycle-after LIST", "--log FILE",
          "--flash-out FILE", "--help", "--flash-in FILE", "--erase-on-first-write", "--ignore-resets",
          "--banner-delay MS", "--answer-delay MS", "--short-answer LIST"}) {
        EXPECT_NE(sim.out.find(option), std::string::npos) << option;
    }
}

TEST(SimCommandLine, LeavesAnotherFileAtTheLinkPathAlone) {
    TempDir dir;
    std::string path = dir.file("com41");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the simulator starts.
    std::ofstream(path) << "not ours";
    SimProcess sim;
    // Exit status 1 stands for a failure while running, unlike the 2 of a bad command line.
    EXPECT_EQ(run_sim({"--link", path}, &sim), 1);
    EXPECT_NE(sim.err.find("cannot create the line"), std::string::npos) << sim.err;
    EXPECT_EQ(read_text(path), "not ours");
}

TEST(SimCommandLine, FlashInFileMustBeReadableAndFitTheFlash) {
    TempDir dir;
    std::string link = dir.file("com45");
    std::string small = dir.file("small");
    std::string big = dir.file("big");
    std::ofstream(small, std::ios::binary) << std::string(0x800, '\x5A');
    std::ofstream(big, std::ios::binary) << std::string(kTestFlashSize + 1, '\x5A');
    // Both size cases miss by one byte: big is 0xF8001 bytes against 0xF8000, and small is 0x800
    // against 0x7FF. An unreadable file exits with 1, one that is too large with 2.
    struct Case { std::vector<std::string> args; int exit; const char* message; } cases[] = {
        {{"--flash-in", dir.file("missing")}, 1, "cannot read"},
        {{"--flash-in", dir.path}, 1, "cannot read"},
        {{"--flash-in", big}, 2, "larger than the flash (0xf8000 bytes)"},
        // The size is checked against the flash however the options are ordered.
        {{"--flash-in", small, "--flash-size", "0x7FF"}, 2, "larger than the flash (0x7ff bytes)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--link", link};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess sim;
        EXPECT_EQ(run_sim(args, &sim), c.exit) << c.args[1];
        EXPECT_NE(sim.err.find(c.message), std::string::npos) << c.args[1] << sim.err;
        EXPECT_TRUE(sim.out.empty()) << c.args[1];
        EXPECT_FALSE(exists(link)) << c.args[1];
    }
}

TEST(SimEndToEnd, FlashInIsWhatTheDeviceHoldsAndSigintWritesIt) {
    TempDir dir;
    std::string link = dir.file("com46");
    std::string flash_in = dir.file("flash-in");
    std::string flash_out = dir.file("flash-out");
    Bytes contents = test_image(0x9000);
    // An odd length: the dump must change from the file's bytes to 0xFF at exactly 0x8765. The
    // contents end in zeros, so their tail cannot be confused with erased flash.
    contents.resize(0x8765);
    std::ofstream(flash_in, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                    static_cast<std::streamsize>(contents.size()));
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link, "--no-pacing", "--flash-in", flash_in, "--flash-out", flash_out, "--log",
                           dir.file("log")}));
    ASSERT_TRUE(sim.wait_ready()) << sim.err;
    // No update has run, so the dump written now can only show what --flash-in put there.
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(), 0) << sim.err;
    EXPECT_FALSE(exists(link));
    expect_flash_holds(read_bytes(flash_out), contents, "after SIGINT");
    EXPECT_NE(read_text(dir.file("log")).find("the first 0x8765 given"), std::string::npos);
}

// One row of the update table. Its args are appended to the common ones, and its counts are
// searched for in the simulator's log with the closing parenthesis included.
struct UpdateCase {
    const char* what;
    std::int32_t image_size;
    std::vector<std::string> args;
    std::string counts;          // in the simulator's summary line
    const char* in_engine_log;   // or null
};

// A full update against the simulator that ends on its own after the reset.
void run_update_case(const UpdateCase& c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string link = dir.file("com42");
    std::vector<std::string> args = {"--link", link, "--log", dir.file("log"), "--flash-out", dir.file("flash"),
                                     "--exit-after-reset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimProcess sim;
    ASSERT_TRUE(sim.start(args));
    ASSERT_TRUE(sim.wait_ready()) << sim.out << sim.err;
    // The text after " ->" is left out of the comparison, as the test cannot know it beforehand.
    EXPECT_EQ(sim.out.substr(0, sim.out.find(" ->")), "listening on " + link);

    Update update(c.image_size);
    ASSERT_TRUE(update.open(link));
    update.run();
    std::printf("[ figures ] %s: %#x bytes in %.2f s\n", c.what, static_cast<unsigned>(c.image_size),
                update.seconds);
    ASSERT_EQ(update.job.state, Done) << update.report.log;
    EXPECT_EQ(update.report.statuses.back(), "Programming Completed OK");
    EXPECT_NE(update.report.log.find("CRCs match\n"), std::string::npos);
    if (c.in_engine_log) {
        EXPECT_NE(update.report.log.find(c.in_engine_log), std::string::npos) << update.report.log;
    }

    // No signal is sent: --exit-after-reset has to end the simulator, which also shows that the
    // engine's reset arrived.
    EXPECT_EQ(sim.wait_exit(), 0) << sim.err;
    EXPECT_FALSE(exists(link));
    expect_flash_holds(read_bytes(dir.file("flash")), update.image, c.what);
    std::string log = read_text(dir.file("log"));
    EXPECT_NE(log.find("summary: requests"), std::string::npos) << log;
    EXPECT_NE(log.find(c.counts), std::string::npos) << log;
}

TEST(SimEndToEnd, EngineUpdatesTheSimulatedDevice) {
    // The image size fixes the block count: 0xCC000 bytes in 51 blocks are 0x4000 bytes each. The
    // lost-answer row spoils requests 1 to 5, so the engine has to keep probing before the link
    // comes up.
    const UpdateCase cases[] = {
        {"three blocks", 3 * kChunkSize, {"--no-pacing"}, summary_counts(3, 1), nullptr},
        {"embedded image size", 0xCC000, {"--no-pacing"}, summary_counts(51, 1), nullptr},
        {"late power-on through noise", 2 * kChunkSize,
         {"--no-pacing", "--power-on-delay", "400", "--noise", "6", "--seed", "5"}, summary_counts(2, 1), "RX:"},
        {"lost and damaged link answers", kChunkSize,
         {"--no-pacing", "--ignore-request", "1,2,3", "--damage-trailer", "4,5"}, summary_counts(1, 1), "RX:"},
        {"paced line", 2 * kChunkSize, {}, summary_counts(2, 1), nullptr},
    };
    for (const UpdateCase& c : cases) {
        // An ASSERT that fails inside the helper returns from the helper alone, so the remaining
        // rows still run.
        run_update_case(c);
    }
}

TEST(SimEndToEnd, WrongCrcFailsAndSignalsWriteTheFlash) {
    TempDir dir;
    std::string link = dir.file("com43");
    std::string flash = dir.file("flash");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link, "--no-pacing", "--wrong-crc", "--log", dir.file("log"), "--flash-out", flash}));
    ASSERT_TRUE(sim.wait_ready()) << sim.err;
    Update update(2 * kChunkSize);
    ASSERT_TRUE(update.open(link));
    update.run();
    ASSERT_EQ(update.job.state, Failed) << update.report.log;
    EXPECT_NE(update.report.log.find("CRC FAIL\n"), std::string::npos);

    // SIGUSR1: the flash is written and the simulator goes on; SIGTERM: written again, and it ends.
    EXPECT_FALSE(exists(flash));
    sim.signal(SIGUSR1);
    // The file may be seen while it is being written, so the wait goes on until it has its full
    // size.
    sim.pump(kExitLimitMs, [&] { return exists(flash) && read_bytes(flash).size() == kTestFlashSize; });
    expect_flash_holds(read_bytes(flash), update.image, "after SIGUSR1");
    EXPECT_FALSE(sim.exited_now());
    EXPECT_TRUE(exists(link));
    // Removed so that the check after SIGTERM sees a newly written dump and not the one from
    // SIGUSR1.
    std::remove(flash.c_str());
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_FALSE(exists(link));
    expect_flash_holds(read_bytes(flash), update.image, "after SIGTERM");
    // Two blocks and no reset: after a failed CRC the engine must not restart the device.
    EXPECT_NE(read_text(dir.file("log")).find(summary_counts(2, 0)), std::string::npos);
}

TEST(SimEndToEnd, LineGoingAwayLeavesTheEngineWaiting) {
    TempDir dir;
    std::string link = dir.file("com44");
    std::string flash = dir.file("flash");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link, "--no-pacing", "--hangup-after", "6", "--log", dir.file("log"),
                           "--flash-out", flash}));
    ASSERT_TRUE(sim.wait_ready()) << sim.err;
    Update update(4 * kChunkSize);
    ASSERT_TRUE(update.open(link));
    // Stops stepping once the simulator has gone. The condition also reaps the process, which is
    // why its status can be read directly on the next line.
    update.run([&] { return sim.exited_now(); });
    EXPECT_EQ(sim.status, 0) << sim.err << read_text(dir.file("log")) << update.report.log;
    EXPECT_FALSE(exists(link));
    // Steps on a line that has gone do nothing harmful: reads and writes just fail.
    capture_report(&update.report);
    for (int i = 0; i < 5; ++i) {
        job_step(&update.job);
    }
    capture_report(nullptr);
    // The link takes three probes as a rule, so blocks 1 and 2 were acknowledged.
    ASSERT_EQ(update.job.state, Programming) << read_text(dir.file("log")) << update.report.log;
    // Checks for one block where two are expected, because a fourth link probe would use up one of
    // the six requests.
    EXPECT_GE(update.job.next_offset, kChunkSize);

    // Every acknowledged block and the one the line went away on were written; nothing after.
    Bytes written = read_bytes(flash);
    // With three probes, requests 4 to 6 are blocks 1 to 3. Two are acknowledged, so next_offset
    // is two chunks and three chunks must be in the flash, which still lies within the four-chunk
    // image.
    std::ptrdiff_t carried_out = update.job.next_offset + kChunkSize;
    ASSERT_EQ(written.size(), kTestFlashSize);
    EXPECT_TRUE(std::equal(update.image.begin(), update.image.begin() + carried_out, written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + carried_out, written.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(SimEndToEnd, FullWriteSurvivesTheEraseAndResetsGoUnanswered) {
    // The device holds an older image and erases it on the first write; a tool that writes every
    // block still verifies. Its resets are never answered, so it keeps asking.
    TempDir dir;
    std::string link = dir.file("com47");
    std::string flash_in = dir.file("flash-in");
    std::string flash_out = dir.file("flash-out");
    // One block longer than the new image, so old bytes would remain in the third block if the
    // erase did not happen.
    Bytes older(3 * kChunkSize, 0x6C);
    std::ofstream(flash_in, std::ios::binary).write(reinterpret_cast<const char*>(older.data()),
                                                    static_cast<std::streamsize>(older.size()));
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link, "--no-pacing", "--flash-in", flash_in, "--erase-on-first-write",
                           "--ignore-resets", "--flash-out", flash_out, "--log", dir.file("log")}));
    ASSERT_TRUE(sim.wait_ready()) << sim.err;
    Update update(2 * kChunkSize);
    ASSERT_TRUE(update.open(link));
    // The maximum means that resetting has not begun. Subtracting it from the current time gives a
    // negative duration, so the stop condition stays false until the first Resetting step stores a
    // real time.
    auto resetting_since = Clock::time_point::max();
    update.run([&] {
        if (update.job.state == Resetting && resetting_since == Clock::time_point::max()) {
            resetting_since = Clock::now();
        }
        return Clock::now() - resetting_since > std::chrono::milliseconds(1000);
    });
    EXPECT_EQ(update.job.state, Resetting) << update.report.log;
    EXPECT_NE(update.report.log.find("CRCs match\n"), std::string::npos) << update.report.log;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0) << sim.err;
    EXPECT_FALSE(exists(link));
    // The older image's third block went with the erase.
    expect_flash_holds(read_bytes(flash_out), update.image, "after SIGTERM");
    std::string log = read_text(dir.file("log"));
    EXPECT_NE(log.find("whole flash erased before the first write"), std::string::npos) << log;
    EXPECT_EQ(log.find("application started"), std::string::npos) << log;
    std::size_t resets_at = log.find(", reset ");
    ASSERT_NE(resets_at, std::string::npos) << log;
    // The number starts 8 characters on, the length of ", reset ", and stoi stops at the
    // parenthesis. One second at 100 ms gives about ten resets; asking for five leaves room for a
    // slow machine.
    EXPECT_GE(std::stoi(log.substr(resets_at + 8)), 5) << log;  // one every 100 ms
}

// A benchmark, not a test: the time of a paced update of the embedded image's size.
// Run with --gtest_also_run_disabled_tests.
TEST(SimBenchmark, DISABLED_PacedFullUpdate) {
    // The same size as the table's 51-block row but without --no-pacing. The time is printed by
    // the helper, and its usual limit of 60 seconds still applies.
    run_update_case({"paced embedded image size", 0xCC000, {}, summary_counts(51, 1), nullptr});
}

}  // namespace
