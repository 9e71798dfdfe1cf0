#include "records/spool_lines.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/spool.h"

namespace {

constexpr const char* kLinesFile = "spool.jsonl";
constexpr const char* kUnreadableFile = "spool-unreadable.jsonl";
constexpr std::size_t kLongestLine = 1 << 20;  // a record is a few KiB
constexpr int kReopenTries = 10;

std::string beside(const std::string& spool_path, const char* name) {
    return (std::filesystem::path(spool_path).parent_path() / name).string();
}

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string line_prefix(const std::string& target) {
    return "{\"target\":" + json_text(target) + ",\"record\":";
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_folder(const std::string& path) {
    int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    bool ok = fsync(dir) == 0;
    ::close(dir);
    return ok;
}

// Appends `text` (whole lines) under the file's flock, after a line break when a torn line
// ends the file. A file removed while we waited for its lock (its lines moved into the spool)
// is opened again: the lines go to the new one.
bool append_lines(const std::string& path, const std::string& text, std::string* error) {
    for (int tries = 0; tries < kReopenTries; ++tries) {
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat info;
        int locked;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0 || fstat(fd, &info) != 0) {
            *error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        std::string out = text;
        char last = '\n';
        if (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
            out.insert(out.begin(), '\n');
        }
        bool ok = write_all(fd, out) && fsync(fd) == 0 && (info.st_size > 0 || sync_folder(path));
        if (!ok) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
        }
        ::close(fd);
        return ok;
    }
    *error = "cannot write " + path + ": it keeps being moved away";
    return false;
}

// The record's own text: as written when the line is ours, else as parsed.
bool entry_of(const std::string& line, SpoolEntry* entry) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("target") || !value["target"].is_string() ||
        !value.contains("record") || !value["record"].is_object() || !value["record"].contains("id") ||
        !value["record"]["id"].is_string()) {
        return false;
    }
    entry->target = value["target"].get<std::string>();
    entry->id = value["record"]["id"].get<std::string>();
    std::string prefix = line_prefix(entry->target);
    if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '}') {
        entry->record = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        nlohmann::json again = nlohmann::json::parse(entry->record, nullptr, false);
        if (!again.is_discarded() && again == value["record"]) {
            return true;
        }
    }
    entry->record = value["record"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}

}  // namespace

std::string spool_lines_path(const std::string& spool_path) {
    return beside(spool_path, kLinesFile);
}

std::string spool_unreadable_lines_path(const std::string& spool_path) {
    return beside(spool_path, kUnreadableFile);
}

bool spool_lines_append(const std::string& path, const std::string& target, const std::string& record,
                        std::string* error) {
    return append_lines(path, line_prefix(target) + record + "}\n", error);
}

bool spool_lines_move(const std::string& path, const std::string& unreadable_path, Spool* spool, LinesMoved* moved,
                      std::string* error) {
    *moved = {};
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || fstat(fd, &info) != 0) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (info.st_nlink == 0) {  // another run moved it meanwhile
        ::close(fd);
        return true;
    }
    std::vector<SpoolEntry> entries;
    std::string unreadable;
    std::string line;
    char chunk[65536];
    bool ok = true;
    bool too_long = false;
    auto take_line = [&] {
        SpoolEntry entry;
        if (line.empty()) {
            return;
        }
        if (entry_of(line, &entry)) {
            entries.push_back(std::move(entry));
        } else {
            unreadable += line + "\n";
            ++moved->unreadable;
        }
        line.clear();
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                take_line();
            } else if (line.size() < kLongestLine) {
                line += chunk[i];
            } else {
                too_long = true;
            }
        }
    }
    take_line();
    if (ok && too_long) {
        // Not ours, and not to be cut short: the file stays for a person to look at.
        *error = "cannot move the records of " + path + " into the spool: it has a line longer than 1 MiB";
        ok = false;
    }
    std::string cause;
    if (ok && !entries.empty() && !spool->add_all(entries, nullptr, &cause)) {
        *error = "cannot move the records of " + path + " into the spool " + spool->path() + ": " + cause;
        ok = false;
    }
    ok = ok &&
         (unreadable.empty() || append_lines(unreadable_path, unreadable, error));
    if (ok && (unlink(path.c_str()) != 0 || !sync_folder(path))) {
        *error = "cannot remove " + path + " after moving its records into the spool: " + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    if (ok) {
        moved->records = entries.size();
    } else {
        moved->unreadable = 0;
    }
    return ok;
}
