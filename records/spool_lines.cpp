#include "records/spool_lines.h"

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/lines_file.h"
#include "records/spool.h"

namespace {

constexpr const char* kLinesFile = "spool.jsonl";
constexpr const char* kUnreadableFile = "spool-unreadable.jsonl";
constexpr std::size_t kLongestLine = 1 << 20;  // a record is a few KiB
constexpr int kReopenTries = 10;

std::string beside(const std::string& spool_path, const char* name) {
#ifdef _WIN32
    // The path is UTF-8, which std::filesystem would read in the ANSI code page there.
    std::size_t slash = spool_path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(name) : spool_path.substr(0, slash + 1) + name;
#else
    return (std::filesystem::path(spool_path).parent_path() / name).string();
#endif
}

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string line_prefix(const std::string& target) {
    return "{\"target\":" + json_text(target) + ",\"record\":";
}

// Appends `text` (whole lines) under the file's lock, after a line break when a torn line
// ends the file. A file removed while we waited for its lock (its lines moved into the spool)
// is opened again: the lines go to the new one.
bool append_lines(const std::string& path, const std::string& text, std::string* error) {
    for (int tries = 0; tries < kReopenTries; ++tries) {
        LinesFile file;
        LinesFile::Opened opened;
        if (!file.open(path, true, &opened, error)) {
            return false;
        }
        if (opened == LinesFile::Opened::Gone) {
            continue;
        }
        std::string out = text;
        char last = '\n';
        if (file.size() > 0 && file.byte_at(file.size() - 1, &last) && last != '\n') {
            out.insert(out.begin(), '\n');
        }
        return file.append_synced(out, error);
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
    LinesFile file;
    LinesFile::Opened opened;
    if (!file.open(path, false, &opened, error)) {
        return false;
    }
    if (opened != LinesFile::Opened::Yes) {  // none, or another run moved it meanwhile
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
        long n = file.read(chunk, sizeof chunk, error);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        for (long i = 0; i < n; ++i) {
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
    ok = ok && file.remove(error);
    if (ok) {
        moved->records = entries.size();
    } else {
        moved->unreadable = 0;
    }
    return ok;
}
