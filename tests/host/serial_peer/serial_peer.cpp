// The Linux end of a pty pair whose other end a Windows test opens as a COM port.
// It acts on text commands sent over the line:
//   SEND <ms> <hex> [<ms> <hex> ...]  after <ms> send the bytes <hex>, then the next pair
//                                    <ms> after that
//   ECHO <n>                         the next n bytes are data: answers "RX hh hh ...\n"
//   TERMIOS                          answers the line settings as the slave has them
//   DIRTY                            sets 9600 baud, two stop bits, XON/XOFF and RTS/CTS
//                                    on the slave (for a configure to undo), answers "OK\n"
// Runs until SIGTERM or SIGINT, then removes its symlink.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "pty_link.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one poll loop on the pty's master end. Bytes read there go to take_input, which takes them
// as counted ECHO data or gathers them into a command line for run_command. Commands are answered
// at once, except that SEND queues timed entries and ECHO answers when its last data byte is in.
// The loop sleeps no longer than until the front entry is due, then writes what is due. All state
// between reads is in Peer, used by one thread; the signal handler touches only the stop flag.
struct Send {
    long long at_ms;
    Bytes bytes;
};

// The type a signal handler may write; the handler does nothing else, and the cleanup is left to
// main.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Goes on after a short write or an interrupting signal. Any other failure leaves the rest unsent,
// and the caller is not told.
void write_all(int fd, const void* data, std::size_t size) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

void answer(int fd, const std::string& text) {
    write_all(fd, text.data(), text.size());
}

// Takes two digits a byte; an odd last digit is ignored, so "0a1" gives the single byte 0x0a.
Bytes parse_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A speed_t constant need not equal its rate, hence the table; a speed not listed is shown as its
// raw value.
unsigned speed_bps(speed_t speed) {
    switch (speed) {
    case B9600: return 9600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return static_cast<unsigned>(speed);
    }
}

std::string describe_line(int slave_fd) {
    termios line;
    if (tcgetattr(slave_fd, &line) != 0) {
        return "TERMIOS error\n";
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "speed=%u csize=%d parenb=%d parodd=%d inpck=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d "
                  "icanon=%d echo=%d isig=%d opost=%d icrnl=%d istrip=%d\n",
                  speed_bps(cfgetospeed(&line)), (line.c_cflag & CSIZE) == CS8 ? 8 : 0,
                  (line.c_cflag & PARENB) != 0, (line.c_cflag & PARODD) != 0, (line.c_iflag & INPCK) != 0,
                  (line.c_cflag & CSTOPB) != 0,
                  (line.c_cflag & CRTSCTS) != 0, (line.c_iflag & IXON) != 0, (line.c_iflag & IXOFF) != 0,
                  (line.c_lflag & ICANON) != 0, (line.c_lflag & ECHO) != 0, (line.c_lflag & ISIG) != 0,
                  (line.c_oflag & OPOST) != 0, (line.c_iflag & ICRNL) != 0, (line.c_iflag & ISTRIP) != 0);
    return text;
}

struct Peer {
    PtyLink link;
    std::string line;            // command text so far
    std::size_t echo_left = 0;   // data bytes still expected by ECHO
    std::string echo_answer;
    std::deque<Send> sends;      // in time order
};

void run_command(Peer* peer, const std::string& command) {
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "SEND") {
        // Delays add up from the time the command is read: "SEND 100 41 50 42" read at 1000 makes
        // 41 due at 1100 and 42 at 1150.
        long long at = now_ms();
        long long delay;
        std::string hex;
        while (words >> delay >> hex) {
            at += delay;
            peer->sends.push_back(Send{at, parse_hex(hex)});
        }
    } else if (verb == "ECHO" && words >> peer->echo_left && peer->echo_left > 0) {
        // An ECHO without a number, or with 0, does not get here but falls through to the ERR
        // answer, and the input stays in command mode.
        peer->echo_answer = "RX";
    } else if (verb == "DIRTY") {
        termios line;
        tcgetattr(peer->link.slave_fd, &line);
        cfsetspeed(&line, B9600);
        line.c_cflag |= CSTOPB | CRTSCTS;
        line.c_iflag |= IXON | IXOFF;
        tcsetattr(peer->link.slave_fd, TCSANOW, &line);
        // Sent after the settings are applied, so whoever reads OK knows they are in place.
        answer(peer->link.master_fd, "OK\n");
    } else if (verb == "TERMIOS") {
        answer(peer->link.master_fd, describe_line(peer->link.slave_fd));
    } else {
        answer(peer->link.master_fd, "ERR " + command + "\n");
    }
}

// Works byte by byte because a read may end inside a command or hold a command and its data
// together. After "ECHO 2\n" the bytes 0a ff are answered with "RX 0a ff\n": the echo count is
// tested first, so a newline among the data does not end a command.
void take_input(Peer* peer, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (peer->echo_left > 0) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", data[i]);
            peer->echo_answer += hex;
            if (--peer->echo_left == 0) {
                answer(peer->link.master_fd, peer->echo_answer + "\n");
            }
        } else if (data[i] == '\n') {
            run_command(peer, peer->line);
            peer->line.clear();
        } else {
            peer->line += static_cast<char>(data[i]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LINK_PATH\n", argv[0]);
        return 2;
    }
    // Set before the link is made, so that a stop signal from then on ends the loop and main can
    // still clean up.
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Peer peer;
    if (!pty_link_open(&peer.link, argv[1])) {
        std::perror("pty_link_open");
        return 1;
    }
    while (!stop_requested) {
        int wait_ms = -1;
        if (!peer.sends.empty()) {
            long long left = peer.sends.front().at_ms - now_ms();
            // An overdue entry gives 0, as a negative timeout would make poll wait without limit.
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd master = {peer.link.master_fd, POLLIN, 0};
        int ready = poll(&master, 1, wait_ms);
        // An interrupted poll is no error: the loop goes round and its condition sees the stop
        // flag.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && (master.revents & POLLIN)) {
            unsigned char data[4096];
            ssize_t n = read(peer.link.master_fd, data, sizeof data);
            if (n > 0) {
                take_input(&peer, data, static_cast<std::size_t>(n));
            }
        }
        // Runs after the input is handled, so a SEND with delay 0 goes out in the same turn.
        while (!peer.sends.empty() && peer.sends.front().at_ms <= now_ms()) {
            write_all(peer.link.master_fd, peer.sends.front().bytes.data(), peer.sends.front().bytes.size());
            peer.sends.pop_front();
        }
    }
    pty_link_close(&peer.link);
    return 0;
}
