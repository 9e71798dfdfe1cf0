// CRC-16/MODBUS arithmetic for the simulator's bounded work: the engine's table step, and the CRC's
// linearity, so the CRC of a region is put together from the CRCs of its parts instead of
// being worked out again byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/frame.h"

std::uint16_t crc_run(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count);

// The CRC register after `count` zero bytes fed from `crc`, which is what a run of any bytes
// adds on top of its own CRC from 0: run(s, B) == zeros(s, |B|) ^ run(0, B).
// Costs one step per set bit of `count` (at most 32 of 16 bit operations).
std::uint16_t crc_zeros(std::uint16_t crc, std::size_t count);

// The CRC from kCrcInitial of bytes[from, to) of a buffer, given the register after each of
// its bytes fed from kCrcInitial at the buffer's start: prefix[i] after bytes [0, i).
std::uint16_t crc_between(const std::uint16_t* prefix, std::size_t from, std::size_t to);
