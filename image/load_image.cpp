/*
 * Copies the BINFILE resource into a heap buffer of whole blocks, then enters buffer, padded size
 * and flash base in the job. Each failed check relies on fatal_error not returning, since the code
 * after it uses the value just tested.
 */
#include "image/load_image.h"

#include <cstdlib>
#include <cstring>

#include "image/image_size.h"
#include "ui/report.h"

void load_image(UpdateJob* job, HINSTANCE instance)
{
    HRSRC resource = FindResourceA(nullptr, "BINFILE", RT_RCDATA);
    if (resource == nullptr) {
        fatal_error("Firmware image missing or empty");
    }
    HGLOBAL loaded = LoadResource(instance, resource);
    const void* image = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (image == nullptr) {
        fatal_error("Firmware image missing or empty");
    }
    auto image_size = static_cast<std::int32_t>(SizeofResource(instance, resource));
    if (image_size <= 0) {
        // No system call failed: keep an unrelated error code out of the report.
        SetLastError(ERROR_SUCCESS);
        fatal_error("Firmware image missing or empty");
    }

    std::int32_t extended_size = extended_image_size(image_size);
    // The zeros from calloc become the padding: memcpy fills only image_size bytes of the buffer.
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(extended_size), 1));
    if (buffer == nullptr) {
        fatal_error("Not enough memory for the firmware image");
    }
    std::memcpy(buffer, image, static_cast<std::size_t>(image_size));

    // The padded size is stored and logged, not the resource's own.
    job->extended_size = extended_size;
    job->image_buffer = buffer;
    job->flash_base = kFlashBase;
    log_message("\nFlash Image Base %#x\n", job->flash_base);
    log_message("Flash Image Size %#x bytes\n", static_cast<unsigned>(job->extended_size));
}
