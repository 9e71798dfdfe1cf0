// What is left when delivery ends, in lines for a person: the same words from every front end
// that keeps records (vxt7-flash at exit, the Python module's Recorder.close).
#pragma once

#include <string>
#include <vector>

#include "records/delivery.h"

// None when everything was delivered; `shown` is the target as messages name it.
std::vector<std::string> delivery_report_lines(const DeliveryReport& report, const std::string& shown);
