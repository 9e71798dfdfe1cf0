// The record of one device's run (--json): one JSON object a line, keys stable.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "flash/record_json.h"
#include "flash/vxt7_flash.h"

struct RecordSink {
    std::FILE* file = nullptr;  // standard output for "-"
    bool owned = false;
    std::mutex lock;
};

inline const char* const kToolVersion = vxt7::kVersion;

// False with a message naming the file when it cannot be opened for appending.
bool record_open(RecordSink* sink, const std::string& path, std::string* error);
void record_close(RecordSink* sink);

// Writes one line and flushes it, so a reader of the stream sees each device as it ends.
void record_write(RecordSink* sink, const nlohmann::json& record);
