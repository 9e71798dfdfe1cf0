/*
 * Opens and inspects files by UTF-8 path through the wide-character runtime calls; a path that is
 * not valid UTF-8 fails with EINVAL before any file is touched.
 */
#include <cerrno>

#include "flash/file_open.h"
#include "flash/win32/utf16.h"

std::FILE* open_file(const std::string& path, const char* mode) {
    std::optional<std::wstring> name = utf16_from_utf8(path);
    std::optional<std::wstring> wide_mode = utf16_from_utf8(mode);
    if (!name || !wide_mode) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(name->c_str(), wide_mode->c_str());
}

bool file_status(const std::string& path, FileStatus* status) {
    std::optional<std::wstring> name = utf16_from_utf8(path);
    if (!name) {
        errno = EINVAL;
        return false;
    }
    struct _stat64 info;
    // _wstat64 sets errno itself; *status is written only after it succeeds.
    if (_wstat64(name->c_str(), &info) != 0) {
        return false;
    }
    status->directory = (info.st_mode & _S_IFDIR) != 0;
    status->size = static_cast<std::uint64_t>(info.st_size);
    return true;
}
