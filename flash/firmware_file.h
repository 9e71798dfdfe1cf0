// The firmware file, read and checked before any port is opened: Intel HEX or raw binary,
// turned into the extended image that goes to flash from kFlashBase in whole kChunkSize
// blocks, with its CRC and the SHA-256s of the file and the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/vxt7_flash.h"

using Firmware = vxt7::Firmware;
// How the file is read. Auto: Intel HEX when its first non-blank character is ':', unless
// its name ends in ".bin", which is always a raw binary (its first byte may well be 0x3A).
using FirmwareFormat = vxt7::FirmwareFormat;

// Reads the file at `path` for a device with `flash_size` bytes above kFlashBase.
// False with a one-line message naming the file (and, for HEX, the line) in *error;
// *firmware is then unchanged. *unreadable (when given) tells a file that could not be read
// (missing, a directory, refused) from one that is no firmware, with the errno in *os_error.
bool load_firmware_file(const std::string& path, std::uint32_t flash_size, Firmware* firmware,
                        std::string* error, FirmwareFormat format = FirmwareFormat::Auto,
                        bool* unreadable = nullptr, int* os_error = nullptr);

// One line for people: which format was taken, and how much goes to flash.
std::string firmware_summary(const Firmware& firmware);
