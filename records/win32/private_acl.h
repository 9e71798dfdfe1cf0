// A security descriptor that lets only this user (the process token's SID) and SYSTEM in: full
// access for both, nothing inherited from the parent folder (a protected DACL). The spool's
// folder and file get it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

struct PrivateAcl {
    std::vector<BYTE> user_sid;
    std::vector<BYTE> system_sid;
    std::vector<BYTE> acl;  // an ACL: the two ACEs
    SECURITY_DESCRIPTOR descriptor{};  // absolute, pointing into acl
};

// `folder`: the ACEs are inherited by what is created inside it. False with a message.
bool build_private_acl(bool folder, PrivateAcl* out, std::string* error);

// Puts the DACL on an existing file or folder, dropping what it inherited.
bool apply_private_acl(const std::wstring& path, bool folder, std::string* error);
