// Writes the seed inputs of the reply, engine and simulator targets: requests made by the
// engine's own frame builders and the answers the simulated device gives them, cut into
// chunks as the targets read them. Usage: make_seeds DIR (DIR/<target>/ must exist).
#include <cstdio>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "sim_core.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One chunk per part, each led by its length byte.
Bytes chunked(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        for (std::size_t at = 0; at < part.size(); at += 255) {
            std::size_t n = part.size() - at < 255 ? part.size() - at : 255;
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(at),
                       part.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    }
    return out;
}

bool write(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

struct Builder {
    Bytes frame = Bytes(kFrameBufferSize, 0);
    Bytes image = Bytes(2 * kChunkSize, 0x5A);
    UpdateJob job{};
    Builder() {
        job.node_address = kNodeAddress;
        job.frame_buffer = frame.data();
        job.image_buffer = image.data();
        job.flash_base = kFlashBase;
        job.extended_size = static_cast<std::int32_t>(image.size());
        job.block_length = 0x100;  // short blocks keep the seeds small
    }
    Bytes current() const { return Bytes(frame.begin(), frame.begin() + job.frame_length); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    Builder b;
    std::vector<Bytes> requests;
    build_region_request(&b.job, kFlashBase, 4);
    requests.push_back(b.current());
    for (int block = 0; block < 2; ++block) {
        b.job.next_offset = block * 0x100;
        build_block_request(&b.job);
        requests.push_back(b.current());
    }
    build_region_request(&b.job, kFlashBase, 0x200);
    requests.push_back(b.current());
    build_region_request(&b.job, kFlashBase + 0x100, 0x100);
    requests.push_back(b.current());
    build_reset_request(&b.job);
    requests.push_back(b.current());

    // The simulated device's answers to them.
    SimConfig config;
    config.pacing = false;
    config.flash_size = 0x10000;
    config.after_reset = AfterReset::Application;
    config.banner_delay_ms = 0;
    Sim sim;
    sim_start(&sim, config, 0);
    std::vector<Bytes> answers;
    for (const Bytes& request : requests) {
        sim_receive(&sim, request.data(), request.size(), 0);
        sim_advance(&sim, 0);
        answers.push_back(sim.out);
        sim.out.clear();
    }
    Bytes noise = {0x04, 0xF3, 0x04, 0x00, 0x55, 0x04};
    bool ok = true;
    ok &= write(dir + "/reply_reader/answers", chunked(answers));
    ok &= write(dir + "/reply_reader/noisy", chunked({noise, answers[0], noise, answers[3], answers.back()}));
    // The engine target: the state to start reading in (0 Linking .. 3 Resetting), then reads.
    for (std::uint8_t state = 0; state < 4; ++state) {
        Bytes seed = {state};
        Bytes reads = chunked(answers);
        seed.insert(seed.end(), reads.begin(), reads.end());
        ok &= write(dir + "/engine_replies/state" + std::to_string(state), seed);
    }
    // The simulator target: configuration flags, then the requests.
    for (std::uint8_t flags : {0, 1, 6, 8}) {
        Bytes seed = {flags};
        Bytes sent = chunked(requests);
        seed.insert(seed.end(), sent.begin(), sent.end());
        ok &= write(dir + "/sim_requests/flags" + std::to_string(flags), seed);
    }
    return ok ? 0 : 1;
}
