// The SHA-256 of a firmware file, as sha256sum prints it.
#pragma once

#include <string>

bool firmware_file_sha256(const std::string& path, std::string* digest, std::string* error);
