// The Intel HEX reader and the firmware loader: any bytes are either refused with a message
// (nothing changed) or give an image of whole blocks that fits the flash.
#include <unistd.h>

#include <string>

#include "flash/firmware_file.h"
#include "flash/intel_hex.h"
#include "engine/update_job.h"
#include "fuzz_check.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x40000;  // small, so the limits are met often

std::string scratch_file() {
    return "/tmp/vxt7-fuzz-firmware-" + std::to_string(getpid());
}

}  // namespace

void fuzz_firmware(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HexRegion region;
    region.bytes = {0xAB};
    std::string error;
    if (parse_intel_hex(text, kFlashBase, kFlashSize, &region, &error)) {
        FUZZ_CHECK(region.bytes.size() <= kFlashSize);
        FUZZ_CHECK(error.empty());
    } else {
        FUZZ_CHECK(region.bytes.size() == 1 && region.bytes[0] == 0xAB);
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
    }

    // The loader, by each format, through a file as the command line gets it.
    std::string path = scratch_file();
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    for (FirmwareFormat format : {FirmwareFormat::Auto, FirmwareFormat::Binary, FirmwareFormat::Hex}) {
        Firmware firmware;
        firmware.path = "unchanged";
        std::string message;
        if (load_firmware_file(path, kFlashSize, &firmware, &message, format)) {
            FUZZ_CHECK(firmware.path == path);
            FUZZ_CHECK(!firmware.image.empty() && firmware.image.size() % kChunkSize == 0);
            FUZZ_CHECK(firmware.image.size() <= kFlashSize);
            FUZZ_CHECK(firmware.size <= firmware.image.size());
            FUZZ_CHECK(firmware.format == "hex" || firmware.format == "bin");
        } else {
            FUZZ_CHECK(firmware.path == "unchanged" && firmware.image.empty());
            FUZZ_CHECK(message.rfind(path + ": ", 0) == 0);
        }
    }
    unlink(path.c_str());
}
