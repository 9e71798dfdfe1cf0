// The spool's JSON Lines file on Windows: LockFileEx over the whole file. A file whose lines
// went into the spool is emptied under the lock and removed only when no other run has it
// open (it is opened without FILE_SHARE_DELETE), so a run that waited for its lock appends to
// the same, now empty, file and no line goes to a removed one. It takes the spool folder's
// DACL, which its ACEs pass on.
#include "records/lines_file.h"

#include <windows.h>

#include "flash/win32/utf16.h"
#include "records/win32/system_message.h"

namespace {

HANDLE handle_of(std::uintptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

LinesFile::~LinesFile() {
    close();
}

void LinesFile::close() {
    if (open_) {
        CloseHandle(handle_of(handle_));  // its lock goes with it
        open_ = false;
    }
}

bool LinesFile::open(const std::string& path, bool create, Opened* opened, std::string* error) {
    close();
    path_ = path;
    std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide) {
        *error = "cannot open " + path + ": not valid UTF-8";
        return false;
    }
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (!create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
            *opened = Opened::Missing;
            return true;
        }
        *error = "cannot open " + path + ": " + system_message(code);
        return false;
    }
    handle_ = reinterpret_cast<std::uintptr_t>(handle);
    open_ = true;
    OVERLAPPED whole = {};
    LARGE_INTEGER size;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) ||
        !GetFileSizeEx(handle, &size)) {
        *error = "cannot lock " + path + ": " + system_message(GetLastError());
        close();
        return false;
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    *opened = Opened::Yes;
    return true;
}

bool LinesFile::byte_at(std::uint64_t offset, char* byte) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(handle_of(handle_), byte, 1, &got, &at) && got == 1;
}

long LinesFile::read(char* buffer, std::size_t size, std::string* error) {
    DWORD got = 0;
    if (!ReadFile(handle_of(handle_), buffer, static_cast<DWORD>(size), &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) {
            return 0;
        }
        *error = "cannot read " + path_ + ": " + system_message(code);
        return -1;
    }
    return static_cast<long>(got);
}

bool LinesFile::append_synced(const std::string& text, std::string* error) {
    HANDLE handle = handle_of(handle_);
    LARGE_INTEGER zero = {};
    bool ok = SetFilePointerEx(handle, zero, nullptr, FILE_END);
    std::size_t done = 0;
    while (ok && done < text.size()) {
        DWORD wrote = 0;
        ok = WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) &&
             wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(handle);
    if (!ok) {
        *error = "cannot write " + path_ + ": " + system_message(GetLastError());
    }
    return ok;
}

bool LinesFile::remove(std::string* error) {
    HANDLE handle = handle_of(handle_);
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle) || !FlushFileBuffers(handle)) {
        *error = "cannot empty " + path_ + " after moving its records into the spool: " +
                 system_message(GetLastError());
        return false;
    }
    close();
    // Refused while another run has it open: it appends to the empty file, the next run moves it.
    DeleteFileW(utf16_from_utf8(path_).value_or(L"").c_str());
    return true;
}
