// Start-up so far: enter the embedded firmware image in the job and end.
#include <windows.h>

#include "engine/update_job.h"
#include "image/load_image.h"

namespace {
UpdateJob update_job;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    update_job.port_handle = kNoPort;
    load_image(&update_job, instance);
    return 0;
}
