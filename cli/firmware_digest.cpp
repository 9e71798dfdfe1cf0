/*
 * Computes a file's SHA-256 in pieces of 64 KiB, so memory use does not grow with the file, and
 * sets the digest only after a complete read.
 */
#include "cli/firmware_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash/file_open.h"
#include "flash/sha256.h"

bool firmware_file_sha256(const std::string& path, std::string* digest, std::string* error) {
    std::FILE* file = open_file(path, "rb");
    if (!file) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Sha256 hash;
    sha256_start(&hash);
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        sha256_add(&hash, chunk, got);
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // must be asked before fclose.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    *digest = sha256_finish(&hash);
    return true;
}
