// The main window's handle: null until start-up has created the window.
#pragma once

#include <windows.h>

extern HWND main_window;
