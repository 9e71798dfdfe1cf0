// The program's process-wide values: the job, the ports found at start-up and
// the main window's controls.
#pragma once

#include <windows.h>

#include <cstdint>

#include "engine/update_job.h"

constexpr int kPortListId = 3;      // the combo box of COM ports
constexpr int kUpdateButtonId = 4;  // "Update Firmware"
constexpr int kHighestPortNumber = 998;
constexpr int kPortTableSize = 999;
constexpr int kPortNameSize = 256;

struct PortEntry {
    std::int32_t number;
    char name[kPortNameSize];  // the device path, such as \\.\com3
};

using PortTable = PortEntry[kPortTableSize];

extern HINSTANCE app_instance;
extern PortTable port_table;
extern UpdateJob job;

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM word_param, LPARAM long_param);
