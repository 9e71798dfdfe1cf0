// The JSON record of one device's update: keys stable, the same for every front end.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "flash/vxt7_flash.h"

nlohmann::json usb_json(const std::optional<vxt7::UsbIdentity>& usb);
nlohmann::json record_value(const vxt7::Record& record);

// `value` on one line. A string that is not UTF-8 is written with U+FFFD for its bad bytes
// rather than throwing: a backstop, since the record's own strings are made valid already.
std::string json_line(const nlohmann::json& value);
