/*
 * Builds an access list for the process's own user and SYSTEM, either as a descriptor to create a
 * file or folder with, or to put on one that exists. build_private_acl needs both SIDs before it
 * can size the list, and the list before the descriptor can point at it. The descriptor holds the
 * address of out->acl, so the PrivateAcl must live as long as the descriptor is in use, and a
 * copy's descriptor still points into the source.
 */
#include "records/win32/private_acl.h"

#include <aclapi.h>

namespace {

std::string system_message(DWORD code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    // Windows ends its texts with a period and a line break, which would split a message that goes
    // on after it.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    return length > 0 ? std::string(text) : "error " + std::to_string(code);
}

bool token_user_sid(std::vector<BYTE>* sid, std::string* error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *error = "cannot read this process's user: " + system_message(GetLastError());
        return false;
    }
    DWORD size = 0;
    // This call is meant to fail: it only reports the size needed for TOKEN_USER and the SID
    // behind it.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // Read before CloseHandle, which may change the last error.
    DWORD code = GetLastError();
    CloseHandle(token);
    if (!ok) {
        *error = "cannot read this process's user: " + system_message(code);
        return false;
    }
    // The SID lies inside buffer, so its bytes are copied out before buffer goes.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid->assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    return true;
}

}  // namespace

bool build_private_acl(bool folder, PrivateAcl* out, std::string* error) {
    if (!token_user_sid(&out->user_sid, error)) {
        return false;
    }
    DWORD size = SECURITY_MAX_SID_SIZE;
    out->system_sid.resize(size);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, out->system_sid.data(), &size)) {
        *error = "cannot name SYSTEM: " + system_message(GetLastError());
        return false;
    }
    // CreateWellKnownSid has set size to the real length, and the sum below counts on it.
    out->system_sid.resize(size);
    DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    DWORD acl_size = sizeof(ACL);
    for (const std::vector<BYTE>* sid : {&out->user_sid, &out->system_sid}) {
        // The ACE's last DWORD is already the start of the SID, so it is not counted twice:
        // SYSTEM's 12-byte SID takes 12 - 4 + 12 = 20 bytes.
        acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
    }
    out->acl.assign(acl_size, 0);
    PACL acl = reinterpret_cast<PACL>(out->acl.data());
    bool ok = InitializeAcl(acl, acl_size, ACL_REVISION) &&
              AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, out->user_sid.data()) &&
              AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, out->system_sid.data()) &&
              InitializeSecurityDescriptor(&out->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&out->descriptor, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&out->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (!ok) {
        *error = "cannot build the spool's access list: " + system_message(GetLastError());
        return false;
    }
    return true;
}

bool apply_private_acl(const std::wstring& path, bool folder, std::string* error) {
    PrivateAcl acl;
    if (!build_private_acl(folder, &acl, error)) {
        return false;
    }
    // PROTECTED_DACL: the parent's inheritable entries no longer apply.
    DWORD code = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, reinterpret_cast<PACL>(acl.acl.data()), nullptr);
    // SetNamedSecurityInfoW returns its error code instead of setting the last error.
    if (code != ERROR_SUCCESS) {
        *error = system_message(code);
        return false;
    }
    return true;
}
