// Windows' own words for an error code, as UTF-8 on one line.
#pragma once

#include <windows.h>

#include <string>

std::string system_message(DWORD code);
