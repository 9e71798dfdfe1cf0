// The records' system side on Windows. libpq.dll (built without TLS) is loaded from the
// program's own folder by full path, never through a search path, and only for a PostgreSQL
// target: the program's import table names none of it, nor Winsock.
#include "records/system.h"

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <filesystem>

#include "flash/win32/utf16.h"
#include "records/win32/system_message.h"
#include "records/win32/private_acl.h"

namespace {

constexpr const char* kNoTls =
    "vxt7-flash.exe has no TLS (its libpq is built without it), and this target asks for it (%s): record to a "
    "PostgreSQL on the plant's own network (sslmode prefer, allow or none connect without TLS), or reach the "
    "server through a TLS tunnel that listens on this station";

std::string no_tls(const std::string& keyword, const std::string& value) {
    std::string asked = keyword + "=" + value;
    std::string text = kNoTls;
    text.replace(text.find("%s"), 2, asked);
    return text;
}

// The folder vxt7-flash.exe is in, with a trailing backslash.
std::wstring program_folder() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

using PollFunction = int(WSAAPI*)(WSAPOLLFD*, ULONG, INT);

}  // namespace

bool make_private_spool(const std::string& path, std::string* error) {
    std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide) {
        *error = "the spool's path " + path + " is not valid UTF-8";
        return false;
    }
    std::filesystem::path file(*wide);
    std::filesystem::path folder = file.parent_path();
    // The folders above ours (%LOCALAPPDATA% itself, normally there) keep what they have.
    std::error_code failed;
    std::filesystem::create_directories(folder.parent_path(), failed);
    PrivateAcl folder_acl;
    if (!build_private_acl(true, &folder_acl, error)) {
        return false;
    }
    SECURITY_ATTRIBUTES folder_attributes = {sizeof folder_attributes, &folder_acl.descriptor, FALSE};
    if (!CreateDirectoryW(folder.c_str(), &folder_attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = "cannot create the spool folder " + *utf8_from_utf16(folder.wstring()) + ": " +
                 system_message(GetLastError());
        return false;
    }
    // Our own folder is ours alone, whatever an older run or a copy left on it.
    std::string cause;
    if (!apply_private_acl(folder.wstring(), true, &cause)) {
        *error = "cannot make the spool folder " + *utf8_from_utf16(folder.wstring()) + " private: " + cause;
        return false;
    }
    // A missing spool is created whole with its DACL (CREATE_NEW: of two runs, one makes it),
    // and closed before SQLite opens it; one that is there is left alone, no handle of ours
    // opened on it beside SQLite's. It inherits the folder's ACEs wherever it came from.
    PrivateAcl file_acl;
    if (!build_private_acl(false, &file_acl, error)) {
        return false;
    }
    SECURITY_ATTRIBUTES file_attributes = {sizeof file_attributes, &file_acl.descriptor, FALSE};
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, &file_attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            return true;
        }
        *error = "cannot create the spool " + path + ": " + system_message(code);
        return false;
    }
    bool closed = CloseHandle(handle);
    if (!closed) {
        *error = "cannot create the spool " + path + ": " + system_message(GetLastError());
    }
    return closed;
}

// Through a handle that asks for no access (nor keeps any lock): Windows' locks belong to the
// handle that took them, so closing this one leaves SQLite's as they are.
bool file_identity(const std::string& path, FileIdentity* identity, std::string* cause) {
    std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide) {
        *cause = "not valid UTF-8";
        return false;
    }
    HANDLE handle = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *cause = system_message(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(handle, &info);
    if (ok) {
        identity->volume = info.dwVolumeSerialNumber;
        identity->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    } else {
        *cause = system_message(GetLastError());
    }
    CloseHandle(handle);
    return ok;
}

std::string network_storage(const std::string& path) {
    std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide) {
        return {};
    }
    std::wstring name = *wide;
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0 ||
        (name.rfind(L"\\\\", 0) == 0 && name.rfind(L"\\\\?\\", 0) != 0 && name.rfind(L"\\\\.\\", 0) != 0)) {
        return "a network share: UNC path";
    }
    if (name.rfind(L"\\\\?\\", 0) == 0 || name.rfind(L"\\\\.\\", 0) == 0) {
        name = name.substr(4);
    }
    if (name.size() >= 2 && name[1] == L':') {
        std::wstring root = name.substr(0, 2) + L"\\";
        if (GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) {
            return "a network drive: " + *utf8_from_utf16(name.substr(0, 2));
        }
    }
    return {};
}

std::string refused_postgres_option(const std::string& keyword, const std::string& value) {
    if (keyword == "sslmode" && (value == "require" || value == "verify-ca" || value == "verify-full")) {
        return no_tls(keyword, value);
    }
    if ((keyword == "sslcert" || keyword == "sslkey" || keyword == "sslrootcert") && !value.empty()) {
        return no_tls(keyword, value);
    }
    if (keyword == "gssencmode" && value == "require") {
        return "vxt7-flash.exe has no GSSAPI encryption (its libpq is built without it), and this target asks for "
               "it (gssencmode=require): record to a PostgreSQL on the plant's own network, or reach the server "
               "through a tunnel that listens on this station";
    }
    if (keyword == "host") {
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = value.find(',', start);
            if (start < value.size() && value[start] == '/') {
                return "a socket folder (host=" + value.substr(start, comma - start) +
                       ") is for Linux only: name the server's host (and port)";
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return {};
}

void* open_pq_library(const char* file, std::string* error) {
    std::string name = file;
    std::optional<std::wstring> wide = utf16_from_utf8(name);
    if (!wide) {
        *error = "the libpq file name " + name + " is not valid UTF-8";
        return nullptr;
    }
    std::wstring path = name.find_first_of("\\/") == std::string::npos ? program_folder() + *wide : *wide;
    std::string shown = utf8_from_utf16(path).value_or(name);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        *error = "PostgreSQL targets need libpq.dll beside vxt7-flash.exe: there is no " + shown;
        return nullptr;
    }
    // By full path; its own imports (Winsock, SSPI) are system DLLs, looked for beside it first.
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        *error = "PostgreSQL targets need libpq.dll beside vxt7-flash.exe: cannot load " + shown + ": " +
                 system_message(GetLastError());
    }
    return library;
}

void* pq_library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// libpq.dll stays loaded once it is: it is small, and a retry would pay the load again.
void close_pq_library(void*) {}

std::string pq_library_missing(const char* function) {
    return std::string("the libpq.dll beside vxt7-flash.exe lacks ") + (function ? function : "a function") +
           ": it is not the one that came with it";
}

int wait_socket_ready(int socket, bool write, int ms) {
    // Winsock is there once libpq.dll is (it imports it); taken from it, never linked.
    static PollFunction poll = [] {
        HMODULE winsock = GetModuleHandleW(L"ws2_32.dll");
        return winsock ? reinterpret_cast<PollFunction>(GetProcAddress(winsock, "WSAPoll")) : nullptr;
    }();
    if (!poll) {
        return -1;
    }
    WSAPOLLFD fd = {static_cast<SOCKET>(socket), static_cast<SHORT>(write ? POLLRDNORM | POLLWRNORM : POLLRDNORM),
                    0};
    int ready = poll(&fd, 1, ms);
    return ready > 0 ? 1 : ready;
}
