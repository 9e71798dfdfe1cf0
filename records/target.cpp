#include "records/target.h"

#include <string_view>
#include <vector>

#include "records/pq_library.h"
#include "records/system.h"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The passwords written in the URL, as written: in `user:password@` and `password=` parameters.
std::vector<std::string> written_passwords(const std::string& url) {
    std::vector<std::string> found;
    std::size_t scheme_end = url.find("://") + 3;
    std::size_t authority_end = url.find_first_of("/?", scheme_end);
    std::string authority = url.substr(scheme_end, authority_end == std::string::npos ? std::string::npos
                                                                                       : authority_end - scheme_end);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.find(':');
    if (at != std::string::npos && colon < at && at > colon + 1) {
        found.push_back(authority.substr(colon + 1, at - colon - 1));
    }
    for (std::size_t key = url.find("password="); key != std::string::npos; key = url.find("password=", key + 1)) {
        std::size_t start = key + 9;
        std::size_t end = url.find('&', start);
        if (end != start && start < url.size()) {
            found.push_back(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
    }
    return found;
}

// The URL with `user:password@` cut to `user@` and every `password=` parameter left out.
std::string url_without_password(const std::string& url) {
    std::size_t scheme_end = url.find("://") + 3;
    std::size_t authority_end = url.find_first_of("/?", scheme_end);
    if (authority_end == std::string::npos) {
        authority_end = url.size();
    }
    std::string authority = url.substr(scheme_end, authority_end - scheme_end);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::size_t colon = authority.find(':');
        if (colon < at) {
            authority.erase(colon, at - colon);
        }
    }
    std::string rest = url.substr(authority_end);
    std::size_t query = rest.find('?');
    if (query != std::string::npos) {
        std::string kept;
        std::string_view params = std::string_view(rest).substr(query + 1);
        while (!params.empty()) {
            std::size_t amp = params.find('&');
            std::string_view param = params.substr(0, amp);
            if (!starts_with(param, "password=") && !param.empty()) {
                kept += (kept.empty() ? "" : "&") + std::string(param);
            }
            params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
        }
        rest = rest.substr(0, query) + (kept.empty() ? "" : "?" + kept);
    }
    return url.substr(0, scheme_end) + authority + rest;
}

}  // namespace

bool parse_target(const std::string& text, Target* target, std::string* error, const char* pq_library) {
    if (text.empty()) {
        *error = "the database target is empty";
        return false;
    }
    *target = Target{};
    if (starts_with(text, "postgresql://") || starts_with(text, "postgres://")) {
        std::unique_ptr<PqLibrary> pq = PqLibrary::load(pq_library, error);
        if (!pq) {
            return false;
        }
        char* message = nullptr;
        PQconninfoOption* options = pq->PQconninfoParse(text.c_str(), &message);
        if (!options) {
            std::string cause = message ? message : "out of memory";
            pq->PQfreemem(message);
            // libpq's message quotes the whole URL, password and all.
            std::string shown = url_without_password(text);
            for (std::size_t at = cause.find(text); at != std::string::npos; at = cause.find(text, at + 1)) {
                cause.replace(at, text.size(), shown);
            }
            for (const std::string& password : written_passwords(text)) {
                cause = scrub_message(Target{TargetKind::Postgres, text, shown, password}, cause);
            }
            *error = "not a PostgreSQL URL libpq can read: " + shown + ": " + scrub_message(Target{}, cause);
            return false;
        }
        std::string refused;
        for (PQconninfoOption* option = options; option->keyword; ++option) {
            if (std::string_view(option->keyword) == "password" && option->val) {
                target->password = option->val;
            }
            if (option->val && refused.empty()) {
                refused = refused_postgres_option(option->keyword, option->val);
            }
        }
        pq->PQconninfoFree(options);
        if (!refused.empty()) {
            *error = url_without_password(text) + ": " + refused;
            *target = Target{};
            return false;
        }
        target->kind = TargetKind::Postgres;
        target->connect = text;
        target->shown = url_without_password(text);
        target->spool_key = target->shown;
        return true;
    }
    if (!sqlite_target_path(text, &target->connect, &target->spool_key, error)) {
        return false;
    }
    target->kind = TargetKind::Sqlite;
    target->shown = target->connect;
    return true;
}

std::string scrub_message(const Target& target, std::string text) {
    if (!target.password.empty()) {
        for (std::size_t at = text.find(target.password); at != std::string::npos;
             at = text.find(target.password, at + 3)) {
            text.replace(at, target.password.size(), "***");
        }
    }
    // libpq's messages end in a newline and may hold several lines.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}
