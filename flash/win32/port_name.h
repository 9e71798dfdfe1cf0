// Inside the Windows platform files: the names of COM ports.
#pragma once

#include <string>

// What CreateFileA opens for a port however it was named: \\.\COM12 for COM12 or \\.\com12.
std::string device_path_of(const std::string& path);

// Whether `name` matches `pattern`: '*' any run of characters, '?' any one, case ignored.
bool wildcard_match(const std::string& pattern, const std::string& name);

// COM3 before COM10: the number after the same letters counts, not its first digit.
bool port_name_less(const std::string& a, const std::string& b);
