// What a front end tells the dashboard about one slot, as plain values: the server does not
// depend on how the updates are run.
#pragma once

#include <string>

struct SlotReport {
    std::string port;
    std::string usb_serial;   // empty when the device has none
    std::string phase;        // waiting, comparing, programming, verifying, resetting; empty once finished
    int percent = -1;         // while programming, else -1
    double rate_kib_s = 0;    // while programming, once known
    int seconds_left = -1;    // while programming, once known
    bool finished = false;    // the update has ended: result, message and record are set
    std::string result;       // the record's result (done, crc_mismatch, ...)
    std::string message;      // the console's one-line text for the result
    std::string record_json;  // the whole record, one JSON object
};
