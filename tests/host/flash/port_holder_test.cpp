// Who holds a tty: other processes with it open (the pty's other end excepted), UUCP lock
// files read, taken, found stale and given back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "flash/platform.h"
#include "flash/posix/port_holder.h"
#include "flash/posix/uucp_lock.h"

namespace {

// The directory belongs to one object: it is made in the constructor and removed with all it holds
// in the destructor. A copy would remove it a second time, so keep it as a plain local.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/vxt7-holder-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on. An existing file is cut to nothing first, which is how the lock test swaps one
// owner for another.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child that keeps what it was given open until it is killed; it says when it is ready.
struct Holder {
    // Stays -1 when the pipe or the fork fails. The destructor then sends nothing: kill with -1
    // would go to every process this user may signal.
    pid_t pid = -1;
    // keep_master: the child keeps the pty's master too (as a terminal or a simulator does).
    Holder(const std::string& slave, int master_fd, bool keep_master) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        // The fork copies all open descriptors, the pty's master among them, so the child starts
        // out looking like the other end of the pty.
        pid = fork();
        if (pid == 0) {
            // Without the master the child is a plain user of the tty, and a scan has to report
            // it.
            if (!keep_master) {
                close(master_fd);
            }
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // The byte carries the outcome of the open, 1 or 0, so a child that could not open the
            // slave fails the check in the parent instead of passing as a holder.
            char byte = fd >= 0 ? 1 : 0;
            [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
            pause();
            // _exit skips the parent's exit handlers and destructors, which the child has copies
            // of and must not run.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 instead of blocking for good.
        close(ready[1]);
        char byte = 0;
        // Blocks until the child has tried its open, so a scan made after the constructor cannot
        // come too early.
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 1);
        close(ready[0]);
    }
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaping waits for the child to be really gone, so its descriptors are closed before
            // the test goes on.
            waitpid(pid, nullptr, 0);
        }
    }
};

// A pid that no process has: a child that has ended and been reaped.
long ended_pid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    // Until it is reaped an ended child is a zombie and its pid still exists. The number counts as
    // unused only until the system hands it out again, so call this just before it is needed.
    waitpid(pid, nullptr, 0);
    return pid;
}

// This process keeps both ends open for as long as the object lives, so the tty does not vanish
// between the steps of a test.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    Pty() {
        char name[64];
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        slave_path = name;
    }
    ~Pty() {
        close(master);
        close(slave);
    }
};

TEST(PortHolders, AnotherProcessWithTheTtyOpenIsNamed) {
    Pty pty;
    // The scan runs while this very process has the slave and the master open, and still has to
    // come back empty.
    EXPECT_TRUE(scan_port_holders(pty.slave_path).holders.empty()) << "this process is no holder of its own";
    Holder child(pty.slave_path, pty.master, false);
    HolderScan scan = scan_port_holders(pty.slave_path);
    // Stops the test here if the count is wrong, since the lines below index the first entry.
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders[0].pid, child.pid);
    EXPECT_EQ(scan.holders[0].program, program_of(getpid())) << "a fork keeps its parent's name";
    std::optional<PortHolder> holder = find_port_holder(pty.slave_path);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, child.pid);
}

TEST(PortHolders, AProcessWithThePtysMasterIsTheOtherEnd) {
    Pty pty;
    Holder child(pty.slave_path, pty.master, true);
    // The child has the slave open as well, yet holding the master of the same pty is enough to
    // leave it out.
    EXPECT_TRUE(scan_port_holders(pty.slave_path).holders.empty());
    EXPECT_FALSE(find_port_holder(pty.slave_path).has_value());
    // Another pty's master (inherited by the fork) does not make it the other end of this one.
    Pty other;
    // Forked after the second pty was opened, so this child inherits that master and closes only
    // the first one's. The earlier child is still alive and still left out, which is why exactly
    // one holder is expected.
    Holder mixed(pty.slave_path, pty.master, false);
    HolderScan scan = scan_port_holders(pty.slave_path);
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders[0].pid, mixed.pid);
}

TEST(PortHolders, NoTtyNoHolder) {
    EXPECT_TRUE(scan_port_holders("/nonexistent/tty").holders.empty());
    // A path that exists but is a directory gives an empty result, just like a missing one.
    EXPECT_TRUE(scan_port_holders("/tmp").holders.empty());
}

TEST(UucpLock, FileNames) {
    Pty pty;
    ScratchDir dir;
    // The link lies outside /dev, so it can only get a lock name by being resolved to its target
    // first.
    std::string link = dir.file("port");
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    std::string pts = pty.slave_path.substr(std::strlen("/dev/pts/"));
    // The part below /dev gives the name, with the slash turned into an underscore: /dev/pts/5
    // becomes LCK..pts_5.
    EXPECT_EQ(uucp_lock_file("/var/lock", pty.slave_path), "/var/lock/LCK..pts_" + pts);
    EXPECT_EQ(uucp_lock_file("/var/lock", link), "/var/lock/LCK..pts_" + pts) << "a symlink is its target";
    EXPECT_EQ(uucp_lock_file("/var/lock", "/dev/null"), "/var/lock/LCK..null");
    EXPECT_EQ(uucp_lock_file("/var/lock", dir.path), "") << "not below /dev";
    EXPECT_EQ(uucp_lock_file("/var/lock", "/nonexistent/tty"), "");
}

TEST(UucpLock, Reading) {
    ScratchDir dir;
    long self = getpid();
    long gone = ended_pid();
    std::int32_t binary_self = static_cast<std::int32_t>(self);
    // An unreadable file is expected to give pid 0 and not alive. The text "   1" is as long as a
    // binary pid and must still be read as text: taken as a little-endian number its bytes 20 20
    // 20 31 would be 824188960, not 1.
    struct Case {
        const char* name;
        std::string text;
        bool readable;
        long pid;
        bool alive;
    } cases[] = {
        {"ten_columns", std::string(10 - std::to_string(self).size(), ' ') + std::to_string(self) + "\n", true, self, true},
        {"bare_number", std::to_string(self), true, self, true},
        {"binary", std::string(reinterpret_cast<const char*>(&binary_self), 4), true, self, true},
        {"four_characters_of_text", "   1", true, 1, true},
        {"stale", "  " + std::to_string(gone) + "\n", true, gone, false},
        {"init_is_alive", "         1\n", true, 1, true},
        {"empty", "", false, 0, false},
        {"words", "minicom\n", false, 0, false},
        {"negative", "        -5\n", false, 0, false},
        {"zero", "         0\n", false, 0, false},
        {"too_large", "99999999999999999999\n", false, 0, false},
        {"trailing_junk", "      42 x\n", false, 0, false},
        {"long_file", std::string(5000, '7'), false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(c.name);
        write_file(file, c.text);
        LockFileState state = read_uucp_lock(file);
        // Present says only that the file exists, so it is true even for the empty file and for
        // words. Whether a pid could be read is a separate answer.
        EXPECT_TRUE(state.present);
        EXPECT_EQ(state.readable, c.readable);
        EXPECT_EQ(state.pid, c.pid);
        EXPECT_EQ(state.alive, c.alive);
    }
    EXPECT_FALSE(read_uucp_lock(dir.file("missing")).present);
}

// The steps share one lock file and the same out-parameters, so each starts from what the one
// before left behind. Moving a step changes what the next one proves.
TEST(UucpLock, TakenHeldStaleAndGivenBack) {
    Pty pty;
    ScratchDir dir;
    std::string lock_file = uucp_lock_file(dir.path, pty.slave_path);
    char expected[32];
    // Ten columns, right-aligned, and a newline: pid 4321 gives six spaces, the digits and the
    // line end, 11 bytes in all.
    std::snprintf(expected, sizeof expected, "%10ld\n", static_cast<long>(getpid()));

    std::string taken;
    long holder = 0;
    ASSERT_EQ(take_uucp_lock(dir.path, pty.slave_path, &taken, &holder), LockResult::Taken);
    EXPECT_EQ(taken, lock_file);
    EXPECT_EQ(read_file(lock_file), expected);
    struct stat info;
    ASSERT_EQ(stat(lock_file.c_str(), &info), 0);
    // Others must be able to read the pid to see who holds the port, but only the owner may write
    // it.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    release_uucp_lock(&taken);
    // Releasing clears the path as well, and the empty string is what the next step relies on to
    // show that a refused take sets nothing.
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(read_uucp_lock(lock_file).present);

    // A live process's lock is left alone and named.
    Holder live(pty.slave_path, pty.master, true);
    write_file(lock_file, "  " + std::to_string(live.pid) + "\n");
    EXPECT_EQ(take_uucp_lock(dir.path, pty.slave_path, &taken, &holder), LockResult::HeldBy);
    EXPECT_EQ(holder, live.pid);
    EXPECT_TRUE(taken.empty());
    // Compared byte for byte: the two leading spaces differ from our own ten-column form, so a
    // rewrite with the same pid would show too.
    EXPECT_EQ(read_file(lock_file), "  " + std::to_string(live.pid) + "\n");

    // A stale one is replaced by ours.
    write_file(lock_file, std::to_string(ended_pid()) + "\n");
    // Sets the taken path again, which the release after the next write needs.
    EXPECT_EQ(take_uucp_lock(dir.path, pty.slave_path, &taken, &holder), LockResult::Taken);
    EXPECT_EQ(read_file(lock_file), expected);

    // Ours is given back only while it is still ours.
    write_file(lock_file, std::to_string(live.pid) + "\n");
    // The path is still the one we took, but the file now names the live child, so the release has
    // to look at the contents and leave it there.
    release_uucp_lock(&taken);
    EXPECT_TRUE(read_uucp_lock(lock_file).present);

    // A file that holds no pid is nobody's to remove: go on without a lock.
    write_file(lock_file, "garbage\n");
    EXPECT_EQ(take_uucp_lock(dir.path, pty.slave_path, &taken, &holder), LockResult::NoLock);
    EXPECT_EQ(read_file(lock_file), "garbage\n");

    // No lock directory: go on without a lock.
    EXPECT_EQ(take_uucp_lock(dir.file("none"), pty.slave_path, &taken, &holder), LockResult::NoLock);
    EXPECT_FALSE(lock_dir_writable(dir.file("none")));
    EXPECT_TRUE(lock_dir_writable(dir.path));
}

}  // namespace
