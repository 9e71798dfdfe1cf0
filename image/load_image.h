// Finds the firmware carried in the executable and enters its zero-extended copy in the job.
#pragma once

#include <windows.h>

#include "engine/update_job.h"

// Ends the program through fatal_error when the image is missing, empty or
// cannot be copied, so that no empty image is ever sent.
void load_image(UpdateJob* job, HINSTANCE instance);
