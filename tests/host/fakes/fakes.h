// Link-time fakes of the engine's seam: a clock that moves only when told (or
// when the engine pauses), a scripted boot loader behind port_read/port_write,
// and reporting into strings.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/update_job.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

struct Device {
    PortHandle handle;              // the only handle it answers on
    std::vector<Bytes> requests;    // every write, in order
    std::deque<Bytes> replies;      // what the next reads return, one reply per read
    bool answer_like_boot_loader;   // queue a proper reply to every request written
    int unanswered_requests;        // this many requests (from the first) get no answer
    bool wrong_verify_crc;          // the device's flash differs from the image
    Bytes flash;                    // from kFlashBase, erased to 0xFF
    int reads;
    int purges;
};

extern Device device;
extern std::uint32_t now_ms;
extern std::string log;              // console log as written
extern std::string log_with_flushes; // the same with "<FLUSH>" where it was flushed
extern std::vector<std::string> statuses;

// Back to a silent device on handle `handle`, clock 0, empty logs.
void reset(PortHandle handle);

// Builds a reply frame: the given bytes followed by their CRC-16/MODBUS trailer.
Bytes with_trailer(Bytes bytes);

}  // namespace fake
