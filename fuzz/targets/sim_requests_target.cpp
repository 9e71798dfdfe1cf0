// The simulator's request parser: bytes in chunks at moving times. Whatever comes, its
// buffers stay consistent and bounded, the flash keeps its size, and it answers only
// requests it took.
#include <vector>

#include "fuzz_check.h"
#include "sim_core.h"

namespace {

constexpr std::size_t kMaxRequest = 9 + kSimMaxBlockLength + 2;

}  // namespace

void fuzz_sim_requests(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return;
    }
    SimConfig config;
    config.pacing = (data[0] & 1) != 0;
    config.wrong_crc = (data[0] & 2) != 0;
    config.erase_on_first_write = (data[0] & 4) != 0;
    config.after_reset = (data[0] & 8) != 0 ? AfterReset::BootLoader : AfterReset::Silent;
    config.flash_size = 0x10000;
    Sim sim;
    SimTime now = 0;
    sim_start(&sim, config, now);
    Chunks chunks{data + 1, size - 1};
    const std::uint8_t* chunk;
    std::size_t length;
    while (chunks.next(&chunk, &length)) {
        sim_receive(&sim, chunk, length, now);
        // Chunk length picks how far the clock moves: up to past the frame gap.
        now += (length % 8) * 10000;
        sim_advance(&sim, now);
        FUZZ_CHECK(sim.rx_prefix.size() == sim.rx.size() + 1);
        FUZZ_CHECK(sim.rx.size() <= kMaxRequest + length);
        FUZZ_CHECK(sim.flash.size() == config.flash_size);
        FUZZ_CHECK(sim.counts.answers <= sim.counts.requests);
        FUZZ_CHECK(sim.counts.region_requests + sim.counts.block_requests + sim.counts.reset_requests ==
                   sim.counts.requests);
        sim.out.clear();
        sim.log.clear();
    }
}
