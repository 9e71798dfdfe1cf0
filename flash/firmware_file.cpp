/*
 * Turns a named file into a Firmware record ready to send. The bytes are first read whole under a
 * size cap, then either parsed as HEX or taken as they are, padded to whole blocks and checked
 * against the device's flash. Checksums come last because they depend on the padded image. The
 * record is built in a local and moved to the caller at the very end, so a failure at any step
 * leaves the caller's copy alone.
 */
#include "flash/firmware_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "flash/file_open.h"
#include "flash/intel_hex.h"
#include "flash/sha256.h"
#include "engine/frame.h"
#include "engine/update_job.h"

namespace {

// Far above any firmware, low enough that a wrong file name cannot eat the memory.
constexpr std::uint64_t kMaxFileBytes = 64u << 20;
constexpr std::size_t kReadStep = 1u << 16;
// The padding is part of the image that is checksummed and written, so changing either fill value
// changes the CRC of any file that does not end on a block boundary.
constexpr std::uint8_t kBinaryFill = 0x00;
constexpr std::uint8_t kHexFill = 0xFF;  // what HEX gaps hold: erased flash
constexpr const char* kBlanks = " \t\r\n";

// The result is always false, so a caller can report and give up in one statement, or store it as
// its own status.
bool fail(const std::string& path, const std::string& what, std::string* error) {
    *error = path + ": " + what;
    return false;
}

std::string flash_text(std::uint32_t flash_size) {
    char text[64];
    std::snprintf(text, sizeof text, "the device's %u bytes of flash above 0x%08X", flash_size, kFlashBase);
    return text;
}

// Whole kChunkSize blocks, at least one.
std::size_t extended_size(std::size_t size) {
    // Zero is handled apart because size - 1 would wrap around. Otherwise an exact block stays one
    // block, and one byte more makes two.
    std::size_t block = kChunkSize;
    std::size_t blocks = size == 0 ? 1 : (size - 1) / block + 1;
    return blocks * block;
}

// Why a file could not be read: the errno, or -1 when the system was not to blame.
bool read_whole(const std::string& path, std::string* text, std::string* error, int* unreadable) {
    const std::string too_large = "larger than " + std::to_string(kMaxFileBytes >> 20) +
                                  " MiB, far more than any firmware; check that this is the right file";
    FileStatus info;
    if (!file_status(path, &info)) {
        *unreadable = errno;
        if (errno == ENOENT) {
            return fail(path, "no such file: check the path and the name", error);
        }
        return fail(path, std::string("cannot open it: ") + std::strerror(errno), error);
    }
    if (info.directory) {
        *unreadable = EISDIR;
        return fail(path, "is a directory, not a firmware file", error);
    }
    // Stops an oversized file before it is opened. *unreadable keeps its old value here, so the
    // caller sees a file that is no firmware, not a system error.
    if (info.size > kMaxFileBytes) {
        return fail(path, too_large, error);
    }
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr) {
        *unreadable = errno;
        return fail(path, std::string("cannot open it: ") + std::strerror(errno), error);
    }
    // Read in steps rather than trusting st_size: a pipe or device reports none.
    std::string bytes;
    bool ok = true;
    while (true) {
        // Grow by a full step, read into the new tail, then trim to what arrived, so the string
        // holds no padding.
        std::size_t had = bytes.size();
        bytes.resize(had + kReadStep);
        std::size_t got = std::fread(bytes.data() + had, 1, kReadStep, file);
        bytes.resize(had + got);
        // The reported size may have been zero or out of date, so the cap is tested again after
        // each step; the buffer passes it by at most 65536 bytes.
        if (bytes.size() > kMaxFileBytes) {
            ok = fail(path, too_large, error);
            break;
        }
        // A short count means the end or an error, and only ferror tells which. A file of exactly
        // 65536 bytes takes a second read that returns 0.
        if (got < kReadStep) {
            if (std::ferror(file)) {
                *unreadable = errno;
                ok = fail(path, std::string("read failed: ") + std::strerror(errno), error);
            }
            break;
        }
    }
    // Every way out of the loop comes through here, so the file is closed after failures too.
    std::fclose(file);
    if (ok) {
        *text = std::move(bytes);
    }
    return ok;
}

bool has_bin_suffix(const std::string& path) {
    const std::string suffix = ".bin";
    if (path.size() < suffix.size()) {
        return false;
    }
    // Compares the last four characters, folding only ASCII capitals, so "APP.BIN" matches
    // whatever the locale.
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = path[path.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool reads_as_hex(const std::string& path, const std::string& text, FirmwareFormat format) {
    switch (format) {
    case FirmwareFormat::Hex: return true;
    case FirmwareFormat::Binary: return false;
    case FirmwareFormat::Auto: break;
    }
    if (has_bin_suffix(path)) {
        return false;
    }
    // Text made up only of blanks has no first character to judge and counts as binary.
    std::size_t first = text.find_first_not_of(kBlanks);
    return first != std::string::npos && text[first] == ':';
}

}  // namespace

std::string firmware_summary(const Firmware& firmware) {
    return firmware.path + ": " + (firmware.format == "hex" ? "Intel HEX" : "raw binary") + ", " +
           std::to_string(firmware.size) + " bytes from 0x08008000, " +
           std::to_string(firmware.image.size() / kChunkSize) + " blocks";
}

bool load_firmware_file(const std::string& path, std::uint32_t flash_size, Firmware* firmware,
                        std::string* error, FirmwareFormat format, bool* unreadable, int* os_error) {
    std::string text;
    // Stays -1 unless the system refused the file; only then are the two optional outputs set
    // below.
    int read_error = -1;
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (!read_whole(path, &text, error, &read_error)) {
        if (read_error >= 0 && unreadable != nullptr) {
            *unreadable = true;
        }
        if (read_error >= 0 && os_error != nullptr) {
            *os_error = read_error;
        }
        return false;
    }
    if (text.empty()) {
        return fail(path, "empty file", error);
    }
    Firmware loaded;
    loaded.path = path;
    if (reads_as_hex(path, text, format)) {
        HexRegion region;
        std::string what;
        if (!parse_intel_hex(text, kFlashBase, flash_size, &region, &what)) {
            return fail(path, what, error);
        }
        if (region.bytes.empty()) {
            return fail(path, "no data records: this HEX file holds nothing to flash", error);
        }
        loaded.format = "hex";
        // Taken before the move and the padding, so it counts the firmware's own bytes.
        loaded.size = static_cast<std::uint32_t>(region.bytes.size());
        loaded.image = std::move(region.bytes);
        loaded.image.resize(extended_size(loaded.image.size()), kHexFill);
    } else {
        if (text.size() > flash_size) {
            return fail(path, std::to_string(text.size()) + " bytes is too large for " + flash_text(flash_size) +
                                  "; check that the file is for this device",
                        error);
        }
        loaded.format = "bin";
        loaded.size = static_cast<std::uint32_t>(text.size());
        loaded.image.assign(text.begin(), text.end());
        loaded.image.resize(extended_size(loaded.image.size()), kBinaryFill);
    }
    // The whole last block is written, so it too must fit.
    if (loaded.image.size() > flash_size) {
        // Reached when flash_size is not a multiple of the block: with room for 2.5 blocks, a file
        // of 2.25 passes the earlier test but needs 3.
        return fail(path, "the image of " + std::to_string(loaded.size) + " bytes rounds up to " +
                              std::to_string(loaded.image.size()) + " bytes of whole " +
                              std::to_string(kChunkSize / 1024) + " KiB blocks, more than " + flash_text(flash_size),
                    error);
    }
    // Covers the padding as well, since the device is asked for the CRC of the whole extended
    // region and the two must match.
    loaded.crc = crc16_modbus(loaded.image.data(), static_cast<std::int32_t>(loaded.image.size()));
    // Hashes the file as read, so the same firmware stored as HEX and as binary gives different
    // values here.
    loaded.sha256 = sha256_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    loaded.image_sha256 = sha256_hex(loaded.image.data(), loaded.image.size());
    *firmware = std::move(loaded);
    return true;
}
