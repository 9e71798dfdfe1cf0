// Who else has a tty: other processes with it open (from /proc), and its UUCP lock file.
#pragma once

#include <string>
#include <vector>

struct ProcessHolder {
    long pid = 0;
    std::string program;  // /proc/PID/comm, unprintable bytes as '?'
};

struct HolderScan {
    std::vector<ProcessHolder> holders;  // by pid
    bool complete = true;  // false: some processes' descriptors could not be read (not root)
};

// The processes other than this one that have the tty `path` names open. A process that also
// holds the pty's master is the line's other end (a terminal emulator, a simulator), not a holder.
HolderScan scan_port_holders(const std::string& path);

// The program name of a process, "?" when it cannot be read.
std::string program_of(long pid);

// Whether a process of this pid exists (kill(pid, 0) succeeds or is refused for permission).
bool process_alive(long pid);
