// Runs the real vxt7-flash against vxt7-sim processes on pty pairs, for the end-to-end
// tests of the command line: child processes with their output captured, the device's
// flash and log read back, the records parsed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace flash_e2e {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kStartLimitMs = 5000;
constexpr int kRunLimitMs = 90000;
constexpr std::uint32_t kFlashSize = 0xF8000;
constexpr std::size_t kBlock = 0x4000;
constexpr std::size_t kDemoSize = 823388;  // the window tool's demo image

struct TempDir {
    std::string path;
    bool keep = false;  // left in place, e.g. to look into a failed run
    TempDir() {
        char name[] = "/tmp/vxt7-flash-test-XXXXXX";
        path = mkdtemp(name);
    }
    // Not std::system: it ignores SIGINT in the whole process while it runs, and a child
    // spawned meanwhile by another thread would inherit that.
    ~TempDir() {
        std::error_code ignored;
        if (!keep) {
            std::filesystem::remove_all(path, ignored);
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Bytes read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return Bytes(text.begin(), text.end());
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

// Pseudo-random firmware with no zero bytes, so zero padding is told apart from data.
inline Bytes make_firmware(std::size_t size, std::uint32_t seed = 0x1234567) {
    Bytes image(size);
    std::uint32_t x = seed;
    for (std::uint8_t& byte : image) {
        x = x * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>((x >> 16) % 255 + 1);
    }
    return image;
}

// The image as the tool sends it and a device holds it after an update: zeros to the end
// of its last block.
inline Bytes extended(const Bytes& image) {
    Bytes padded = image;
    padded.resize((image.size() + kBlock - 1) / kBlock * kBlock, 0x00);
    return padded;
}

inline std::string write_firmware(const TempDir& dir, const std::string& name, const Bytes& image) {
    std::string path = dir.file(name);
    write_bytes(path, image);
    return path;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What the device's flash holds after a good update from a raw binary: the image, zeros to
// the end of its last block, then erased flash.
inline Bytes expected_flash(const Bytes& image, std::uint8_t pad = 0x00) {
    Bytes flash(kFlashSize, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    std::size_t end = (image.size() + kBlock - 1) / kBlock * kBlock;
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.begin() + static_cast<std::ptrdiff_t>(end),
              pad);
    return flash;
}

// A child process; its standard output and error come through pipes, its input is /dev/null.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    int status = -1;  // exit code, or 128 + signal

    bool start(const std::string& program, std::vector<std::string> args) {
        int out_pipe[2], err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
        return failed == 0;
    }
    bool exited_now() {
        if (status == -1 && pid > 0) {
            int raw;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
        }
        return status != -1;
    }
    // Reads both pipes for up to `ms`, until `until` says stop.
    template <typename Stop>
    void pump(int ms, Stop until) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!until() && Clock::now() < deadline) {
            struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
            if (poll(fds, 2, 10) <= 0) {
                exited_now();
                continue;
            }
            char chunk[4096];
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
                    if (n > 0) {
                        (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(n));
                    }
                }
            }
            exited_now();
        }
    }
    // The exit status, or -1 if it has not ended within the limit; then the rest of its output.
    int wait_exit(int ms = kRunLimitMs) {
        pump(ms, [this] { return exited_now(); });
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
        if (pid > 0 && !exited_now()) {
            kill(pid, number);
        }
    }
    ~Child() {
        if (pid > 0 && !exited_now()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
    }
};

// A simulated device whose line is `link`; its flash file and log are beside it.
struct Device {
    std::string link;
    std::string flash_file;
    std::string log_file;
    Child process;

    // Starts vxt7-sim and waits until its line is there.
    bool start(const TempDir& dir, const std::string& name, std::vector<std::string> extra = {}) {
        link = dir.file(name);
        flash_file = dir.file(name + ".flash");
        log_file = dir.file(name + ".log");
        std::vector<std::string> args = {"--link", link, "--flash-out", flash_file, "--log", log_file};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!process.start(VXT7_SIM_PATH, args)) {
            return false;
        }
        process.pump(kStartLimitMs, [this] { return process.out.find('\n') != std::string::npos; });
        return process.out.rfind("listening on ", 0) == 0;
    }
    // Ends it (SIGTERM writes the flash file) and returns its flash.
    Bytes stop_and_read_flash() {
        process.signal(SIGTERM);
        process.wait_exit(kStartLimitMs);
        return read_bytes(flash_file);
    }
    std::string log() const { return read_text(log_file); }
    // A count from the log's summary line, e.g. "reset" or "block".
    int summary_count(const std::string& name) const {
        std::string text = log();
        std::size_t at = text.find("summary:");
        if (at == std::string::npos) {
            return -1;
        }
        std::size_t key = text.find(name + " ", at);
        return key == std::string::npos ? -1 : std::atoi(text.c_str() + key + name.size() + 1);
    }
};

// One run of vxt7-flash to its end.
struct FlashRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline FlashRun run_flash(const std::vector<std::string>& args, int limit_ms = kRunLimitMs) {
    Child tool;
    FlashRun run;
    if (!tool.start(VXT7_FLASH_PATH, args)) {
        return run;
    }
    run.exit_code = tool.wait_exit(limit_ms);
    run.out = tool.out;
    run.err = tool.err;
    return run;
}

// The JSON Lines in `text`, one object a line.
inline std::vector<Json> parse_records(const std::string& text) {
    std::vector<Json> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            records.push_back(Json::parse(text.substr(start, end - start), nullptr, false));
        }
        start = end + 1;
    }
    return records;
}

}  // namespace flash_e2e
