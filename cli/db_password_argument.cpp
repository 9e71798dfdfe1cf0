/*
 * Walks the arguments for --db in both its spellings, "--db value" and "--db=value", and
 * overwrites PostgreSQL URLs in place, never writing past the value's own length.
 */
#include "cli/db_password_argument.h"

#include <cstring>
#include <string_view>

#include "records/target.h"

namespace {

void hide_password(char* value) {
    std::string_view text(value);
    if (text.rfind("postgresql://", 0) != 0 && text.rfind("postgres://", 0) != 0) {
        return;  // libpq is loaded for PostgreSQL targets only
    }
    Target target;
    std::string error;
    bool parsed = parse_target(std::string(text), &target, &error);
    if (parsed && target.password.empty()) {
        return;
    }
    std::size_t size = text.size();
    // The shown form is used only if it fits; the rest is zeroed so no tail of the old text
    // remains. A URL that does not parse is starred out whole.
    if (parsed && target.shown.size() <= size) {
        std::memcpy(value, target.shown.data(), target.shown.size());
        std::memset(value + target.shown.size(), 0, size - target.shown.size());
    } else {
        std::memset(value, '*', size);
    }
}

}  // namespace

void hide_db_passwords(int argc, char** argv) {
    constexpr std::string_view kOption = "--db";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (argument == kOption && i + 1 < argc) {
            hide_password(argv[++i]);
        } else if (argument.rfind("--db=", 0) == 0) {
            hide_password(argv[i] + kOption.size() + 1);
        }
    }
}
