// The firmware file named on the command line, read and checked before any port
// is opened: Intel HEX or raw binary, turned into the extended image that goes
// to flash from kFlashBase in whole kChunkSize blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How the file is read. Auto: Intel HEX when its first non-blank character is ':', unless
// its name ends in ".bin", which is always a raw binary (its first byte may well be 0x3A).
enum class FirmwareFormat { Auto, Binary, Hex };

struct Firmware {
    std::string path;
    std::string format;               // "hex" or "bin"
    std::vector<std::uint8_t> image;  // extended: a whole, non-zero number of kChunkSize blocks
    std::uint32_t size = 0;           // bytes from kFlashBase to the image's last byte
};

// Reads the file at `path` for a device with `flash_size` bytes above kFlashBase.
// False with a one-line message naming the file (and, for HEX, the line) in *error;
// *firmware is then unchanged.
bool load_firmware_file(const std::string& path, std::uint32_t flash_size, Firmware* firmware,
                        std::string* error, FirmwareFormat format = FirmwareFormat::Auto);

// One line for people: which format was taken, and how much goes to flash.
std::string firmware_summary(const Firmware& firmware);
