/*
 * Turns the text that names a database into a Target: how to connect to it, what to call it in
 * messages and which key its records have in the spool. A file path is left to sqlite_target_path.
 * A PostgreSQL text is split by libpq itself, and its options go into a map by keyword, from which
 * the helpers write the shown URL and the full one and find values that could not work. Those are
 * refused here, before a connection is tried. scrub_message later uses the password kept in the
 * Target.
 */
#include "records/target.h"

#include <map>
#include <string_view>
#include <vector>

#include "records/pq_library.h"
#include "records/system.h"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Empty parts are kept, since a port belongs to the host at the same place: "a,,b" gives three
// parts, and an empty text gives one empty part, never none.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); ; comma = text.find(',', start)) {
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// Every byte but the URL's unreserved ones as %XX: the shown form is plain ASCII and reads
// back as the same values.
std::string percent_encoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Unsigned, since a byte above 0x7F in a signed char would be negative and index kHex out
        // of range: 0xC3 gives %C3.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::string shown_host(const std::string& host) {
    // An IPv6 address gets brackets so that its colons are not read as the port's: ::1 becomes
    // [::1]. A name with a '/' is a socket folder even when it holds a colon, and is encoded, as a
    // bare '/' would end the host part: /tmp becomes %2Ftmp.
    if (host.find(':') != std::string::npos && host.find('/') == std::string::npos) {
        return "[" + host + "]";  // IPv6
    }
    return percent_encoded(host);
}

// A quoted value in a message short enough to print.
std::string quoted(const std::string& value) {
    std::string shown;
    for (char c : value.substr(0, 40)) {
        unsigned char u = static_cast<unsigned char>(c);
        shown += u < 0x20 || u >= 0x7F ? '?' : c;
    }
    return "'" + shown + (value.size() > 40 ? "...'" : "'");
}

bool is_integer(const std::string& text) {
    std::size_t digits_from = !text.empty() && text[0] == '-' ? 1 : 0;
    // One to nine digits after an optional minus: the largest, 999999999, fits a 32-bit int. An
    // empty text and a lone "-" are refused.
    if (text.size() == digits_from || text.size() > digits_from + 9) {
        return false;
    }
    return text.find_first_not_of("0123456789", digits_from) == std::string::npos;
}

// What libpq would refuse only when it connects, or never connect with: empty when fine.
std::string value_problem(const std::map<std::string, std::string>& values) {
    static const std::map<std::string, std::vector<std::string>> kChoices = {
        {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
        {"gssencmode", {"disable", "prefer", "require"}},
        {"channel_binding", {"disable", "prefer", "require"}},
        {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
        {"load_balance_hosts", {"disable", "random"}},
        {"sslnegotiation", {"postgres", "direct"}},
    };
    // The first problem found is the one reported. An empty value is refused here, while the
    // numbers below may be empty.
    for (const auto& [key, choices] : kChoices) {
        auto found = values.find(key);
        if (found == values.end()) {
            continue;
        }
        bool known = false;
        std::string listed;
        for (const std::string& choice : choices) {
            known = known || found->second == choice;
            listed += (listed.empty() ? "" : ", ") + choice;
        }
        if (!known) {
            return key + " " + quoted(found->second) + " is none of " + listed;
        }
    }
    for (const char* key : {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout"}) {
        auto found = values.find(key);
        if (found != values.end() && !found->second.empty() && !is_integer(found->second)) {
            return std::string(key) + " " + quoted(found->second) + " is not a whole number";
        }
    }
    // Starts at 1 because a target that names no host still has libpq's default one. host and
    // hostaddr describe the same servers, so the longer list counts: host=a,b with port=1,2,3 is
    // refused as 3 ports for 2 hosts.
    std::size_t hosts = 1;
    for (const char* key : {"host", "hostaddr"}) {
        auto found = values.find(key);
        if (found != values.end()) {
            hosts = std::max(hosts, split_commas(found->second).size());
        }
    }
    auto port = values.find("port");
    if (port != values.end()) {
        std::vector<std::string> ports = split_commas(port->second);
        if (ports.size() != 1 && ports.size() != hosts) {
            return std::to_string(ports.size()) + " ports for " + std::to_string(hosts) +
                   " hosts (give one port, or one for each host)";
        }
        for (const std::string& one : ports) {
            if (one.empty()) {
                continue;  // the default port
            }
            // The length is checked before std::stoi, which throws on a number too large for int.
            // Five digits reach 99999 at most, and the range check refuses what is above 65535.
            bool number = one.size() <= 5 && one.find_first_not_of("0123456789") == std::string::npos;
            if (!number || std::stoi(one) < 1 || std::stoi(one) > 65535) {
                return "port " + quoted(one) + " is not a port number (1-65535)";
            }
        }
    }
    return {};
}

// postgresql://user@host:port,host:port/dbname?service=NAME from the values libpq read: what
// messages and the spool name the target by. No password, and no option that can carry one.
std::string shown_form(const std::string& scheme, const std::map<std::string, std::string>& values) {
    auto value = [&values](const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    std::string text = scheme;
    if (!value("user").empty()) {
        text += percent_encoded(value("user")) + "@";
    }
    std::string host_list = value("host").empty() ? value("hostaddr") : value("host");
    std::vector<std::string> hosts = host_list.empty() ? std::vector<std::string>{""} : split_commas(host_list);
    std::vector<std::string> ports = value("port").empty() ? std::vector<std::string>{} : split_commas(value("port"));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        text += (i > 0 ? "," : "") + shown_host(hosts[i]);
        // One port serves every host: a,b with port 5433 shows a:5433,b:5433. postgres_target
        // calls this before value_problem has compared the counts, so the ports may be fewer than
        // the hosts; a host past their end shows none.
        std::string port = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
        if (!port.empty()) {
            text += ":" + percent_encoded(port);
        }
    }
    if (!value("dbname").empty()) {
        text += "/" + percent_encoded(value("dbname"));
    }
    if (!value("service").empty()) {
        text += "?service=" + percent_encoded(value("service"));
    }
    return text;
}

// The whole target as a URL again, every value libpq read but the password: what a file that
// is read back names the target by (the shown form leaves options such as sslmode out).
std::string url_without_password(const std::string& scheme, const std::map<std::string, std::string>& values) {
    // What shown_form writes itself is taken out so that it is not given twice. A hostaddr beside
    // a host stays, as the shown form then leaves it out.
    std::map<std::string, std::string> rest = values;
    for (const char* key : {"password", "user", "host", "port", "dbname", "service"}) {
        rest.erase(key);
    }
    auto host = values.find("host");
    if (host == values.end() || host->second.empty()) {
        rest.erase("hostaddr");  // the shown form names the host by it
    }
    std::string text = shown_form(scheme, values);
    bool first = text.find('?') == std::string::npos;
    for (const auto& [key, value] : rest) {
        text += (first ? "?" : "&") + percent_encoded(key) + "=" + percent_encoded(value);
        first = false;
    }
    return text;
}

// libpq's parse error quotes what it could not read, which may be the password or all of
// the URL: the quoted parts are left out unless they are a plain word (an option's name).
std::string without_quoted_text(const std::string& message) {
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t open = message.find('"', at);
        std::size_t close = open == std::string::npos ? std::string::npos : message.find('"', open + 1);
        if (close == std::string::npos) {
            out += message.substr(at);
            break;
        }
        std::string inner = message.substr(open + 1, close - open - 1);
        // An option's name such as "sslmod" stays, while "a%zz" becomes (left out) for its '%'.
        bool word = !inner.empty() && inner.size() <= 40 &&
                    inner.find_first_not_of("abcdefghijklmnopqrstuvwxyz_=") == std::string::npos;
        out += message.substr(at, open - at) + (word ? "\"" + inner + "\"" : "(left out)");
        at = close + 1;
    }
    return out;
}

}  // namespace

bool postgres_target(const std::string& text, Target* target, std::string* error, const char* pq_library) {
    std::unique_ptr<PqLibrary> pq = PqLibrary::load(pq_library, error);
    if (!pq) {
        return false;
    }
    std::string scheme = starts_with(text, "postgres://") ? "postgres://" : "postgresql://";
    char* message = nullptr;
    PQconninfoOption* options = pq->PQconninfoParse(text.c_str(), &message);
    // Nothing was parsed, so there is no password to scrub by: the quoted parts are dropped
    // instead, and scrub_message with an empty Target only puts the text on one line. The message
    // is null when libpq ran out of memory.
    if (!options) {
        std::string cause = message ? message : "out of memory";
        pq->PQfreemem(message);
        *error = "the PostgreSQL target is not a URL libpq can read: " +
                 scrub_message(Target{}, without_quoted_text(cause));
        return false;
    }
    std::map<std::string, std::string> values;
    // The array ends with an entry whose keyword is null. val is null for an option the text did
    // not give, so the map holds only what it gave.
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val) {
            values[option->keyword] = option->val;
        }
    }
    pq->PQconninfoFree(options);
    // Filled apart and copied to *target at the end, so a refusal below leaves the caller's Target
    // as it was.
    Target parsed;
    parsed.kind = TargetKind::Postgres;
    parsed.connect = text;
    parsed.shown = shown_form(scheme, values);
    // URLs that differ only in the password or in an option such as sslmode share this key.
    parsed.spool_key = parsed.shown;
    parsed.without_password = url_without_password(scheme, values);
    auto password = values.find("password");
    parsed.password = password == values.end() ? "" : password->second;
    if (std::string problem = value_problem(values); !problem.empty()) {
        *error = "the PostgreSQL target " + parsed.shown + " cannot be used: " + problem;
        return false;
    }
    // What this system's libpq cannot honour (on Windows: TLS, GSSAPI, socket folders).
    for (const auto& [keyword, value] : values) {
        if (std::string refused = refused_postgres_option(keyword, value); !refused.empty()) {
            *error = "the PostgreSQL target " + parsed.shown + " cannot be used: " + refused;
            return false;
        }
    }
    *target = parsed;
    return true;
}

bool parse_target(const std::string& text, Target* target, std::string* error, const char* pq_library) {
    if (text.empty()) {
        *error = "the database target is empty";
        return false;
    }
    *target = Target{};
    // The prefix must match in lower case. Anything else is a file path here, key=value pairs
    // included; those are for postgres_target alone.
    if (starts_with(text, "postgresql://") || starts_with(text, "postgres://")) {
        return postgres_target(text, target, error, pq_library);
    }
    if (!sqlite_target_path(text, &target->connect, &target->spool_key, error)) {
        return false;
    }
    target->kind = TargetKind::Sqlite;
    target->shown = target->connect;
    return true;
}

std::string scrub_message(const Target& target, std::string text) {
    // An empty password would match at every position, and each round would insert three more
    // stars without end.
    if (!target.password.empty()) {
        // The search goes on behind the three stars just written; from `at` itself, a password of
        // "*" would be found in its own replacement forever.
        for (std::size_t at = text.find(target.password); at != std::string::npos;
             at = text.find(target.password, at + 3)) {
            text.replace(at, target.password.size(), "***");
        }
    }
    // libpq's messages end in a newline and may hold several lines.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // The trailing newlines are gone by now, so "failed\nDETAIL: x\n" becomes "failed; DETAIL: x"
    // with no separator left at the end.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}
