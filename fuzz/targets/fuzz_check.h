// What every fuzz target shares: a broken invariant stops the run at once, naming itself,
// under libFuzzer (which keeps the input) and in the unit tests that replay the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Each target's body: one input, checked; no state kept between inputs.
void fuzz_firmware(const std::uint8_t* data, std::size_t size);
void fuzz_reply_reader(const std::uint8_t* data, std::size_t size);
void fuzz_engine_replies(const std::uint8_t* data, std::size_t size);
void fuzz_sim_requests(const std::uint8_t* data, std::size_t size);
void fuzz_record_writer(const std::uint8_t* data, std::size_t size);

// Cuts an input into chunks: each chunk is led by one byte giving its length (0 stands
// for 256), as a line's reads come in pieces of any size.
struct Chunks {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool next(const std::uint8_t** chunk, std::size_t* length) {
        if (at >= size) {
            return false;
        }
        std::size_t want = data[at] == 0 ? 256 : data[at];
        ++at;
        *length = want < size - at ? want : size - at;
        *chunk = data + at;
        at += *length;
        return true;
    }
};
