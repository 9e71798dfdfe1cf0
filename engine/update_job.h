// The one record of a firmware update and the constants shared across the tool.
#pragma once

#include <cstdint>

// Windows HANDLE is a void pointer; the engine keeps it opaque so the same
// record builds without <windows.h>.
using PortHandle = void*;

// INVALID_HANDLE_VALUE: all bits set.
inline PortHandle const kNoPort = reinterpret_cast<PortHandle>(~static_cast<std::uintptr_t>(0));

constexpr std::uint32_t kBaudRate = 921600;
constexpr std::uint32_t kNodeAddress = 4;
constexpr std::uint32_t kFlashBase = 0x08008000;
constexpr std::int32_t kChunkSize = 0x4000;
constexpr std::uint32_t kFrameBufferSize = 16400;
constexpr unsigned kTimerId = 6;
constexpr std::uint8_t kFunctionCode = 0xF3;

enum JobState : std::uint32_t {
    Start = 0,
    Connect = 1,
    Linking = 2,
    Programming = 3,
    Verifying = 4,
    Failed = 5,
    Resetting = 6,
    Done = 7,
};

struct UpdateJob {
    const char* port_path;       // borrowed from the port table
    PortHandle port_handle;      // kNoPort when the job holds no port
    std::uint32_t baud_rate;
    std::uint32_t node_address;  // only the low byte goes on the wire
    std::int32_t frame_length;   // bytes of the request just built or the reply just read
    std::uint32_t read_size;     // always the frame buffer's size
    std::uint8_t* frame_buffer;  // kFrameBufferSize bytes
    JobState state;
    std::uint8_t* image_buffer;  // extended_size bytes
    std::uint32_t flash_base;
    std::int32_t next_offset;
    std::int32_t extended_size;  // a whole number of kChunkSize blocks
    std::int32_t block_length;
    std::uint32_t last_send_tick;
    std::uint32_t reply_timeout;
};
