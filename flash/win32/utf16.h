// UTF-8 and the UTF-16 of Windows' own calls. Text that is not valid UTF-8 (or UTF-16) gives
// nothing rather than a guess: a wrong file name must not be opened instead.
#pragma once

#include <optional>
#include <string>

std::optional<std::wstring> utf16_from_utf8(const std::string& text);
std::optional<std::string> utf8_from_utf16(const std::wstring& text);
