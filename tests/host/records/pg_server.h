// A PostgreSQL server of the test's own: initdb in a short temporary folder (run as the
// `postgres` user when the tests run as root, since initdb refuses root), a loopback port that
// takes a password, a socket in the folder that needs none, stopped and removed at the end.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace records_test {

constexpr const char* kPgPassword = "s3cret-Pa55";

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command and returns its standard output.
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, n);
    }
    int raw = pclose(pipe);
    if (status) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

struct PgServer {
    std::string dir;  // short: the socket's path must stay under 108 bytes
    int port = 0;

    std::string as_server_user(const std::string& command) const {
        return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
    }
    std::string bin(const char* program) const { return std::string(VXT7_PG_BINDIR) + "/" + program; }

    bool start() {
        char name[] = "/tmp/vxpgXXXXXX";
        if (!mkdtemp(name)) {
            return false;
        }
        dir = name;
        if (geteuid() == 0 && std::system(("chown postgres: " + dir).c_str()) != 0) {
            return false;
        }
        std::ofstream(dir + "/pw") << kPgPassword << "\n";
        if (geteuid() == 0) {
            std::system(("chown postgres: " + dir + "/pw").c_str());
        }
        port = free_loopback_port();
        std::string init = as_server_user(bin("initdb") + " -D " + dir + "/data -U postgres --pwfile=" + dir +
                                          "/pw --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-sync"
                                          " >" + dir + "/initdb.log 2>&1");
        return std::system(init.c_str()) == 0 && resume_start();
    }
    // Starts the stopped server again on the same port.
    bool resume_start() {
        std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) +
                              " -c unix_socket_directories=" + dir + " -c fsync=off -c max_connections=60";
        std::string command = as_server_user(bin("pg_ctl") + " -D " + dir + "/data -l " + dir + "/server.log -w -o " +
                                             shell_quote(options) + " start >/dev/null 2>&1");
        return std::system(command.c_str()) == 0;
    }
    bool stop() {
        std::string command =
            as_server_user(bin("pg_ctl") + " -D " + dir + "/data -m fast -w stop >/dev/null 2>&1");
        return std::system(command.c_str()) == 0;
    }
    // The postmaster, stopped by SIGSTOP: it still accepts connections (the kernel queues them)
    // and never answers.
    pid_t postmaster() const {
        std::ifstream in(dir + "/data/postmaster.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    void freeze() const { kill(postmaster(), SIGSTOP); }
    void thaw() const { kill(postmaster(), SIGCONT); }

    std::string url(const std::string& password = kPgPassword) const {
        return "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port) + "/postgres";
    }
    // A URL through the socket folder (no password asked there).
    std::string socket_url() const {
        return "postgresql:///postgres?host=" + dir + "&port=" + std::to_string(port) + "&user=postgres";
    }
    // Runs SQL through psql on the socket; unaligned, tuples only.
    std::string psql(const std::string& sql, int* status = nullptr) const {
        return capture(bin("psql") + " -X -q -At -h " + dir + " -p " + std::to_string(port) +
                           " -U postgres -d postgres -v ON_ERROR_STOP=1 -c " + shell_quote(sql) + " 2>&1",
                       status);
    }
    ~PgServer() {
        if (!dir.empty()) {
            thaw();
            stop();
            std::system(("rm -rf " + dir).c_str());
        }
    }
};

}  // namespace records_test
