// The JSON record of one device's update: keys stable, the same for every front end.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "flash/vxt7_flash.h"

nlohmann::json usb_json(const std::optional<vxt7::UsbIdentity>& usb);
nlohmann::json record_value(const vxt7::Record& record);
