// The environment (read as UTF-16, handed on as UTF-8), the spool's place in --help and the test
// points' end, on Windows.
#include <windows.h>

#include <cstdlib>

#include "cli/system.h"
#include "flash/win32/utf16.h"

const char* const kSpoolPlace = "%LOCALAPPDATA%\\vxt7-flash\\";
const char* const kRecordsNote =
    " vxt7-flash.exe has no TLS: a PostgreSQL target with sslmode=require, verify-ca or verify-full, sslcert, "
    "sslkey, sslrootcert or gssencmode=require is refused (sslmode prefer, allow or none connect without TLS); "
    "use a PostgreSQL on the plant's own network or a TLS tunnel. Socket folders (host=/run/postgresql) are for "
    "Linux only.";

namespace {

// The exit code of a process ended at a test point: what a shell shows for SIGKILL.
constexpr UINT kEndedNowCode = 137;

}  // namespace

std::optional<std::string> environment_text(const char* name) {
    std::optional<std::wstring> wide_name = utf16_from_utf8(name);
    if (!wide_name) {
        return std::nullopt;
    }
    DWORD length = GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
    if (length == 0) {
        return std::string();  // unset
    }
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(wide_name->c_str(), value.data(), length));
    return utf8_from_utf16(value);
}

void end_process_now() {
    TerminateProcess(GetCurrentProcess(), kEndedNowCode);
    std::abort();
}
