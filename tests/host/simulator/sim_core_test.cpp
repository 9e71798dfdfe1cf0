// The simulated boot loader's core against byte strings and a hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/update_job.h"
#include "sim_core.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// SimTime counts microseconds, so a millisecond figure times kMs is a SimTime: 300 * kMs is
// 300000.
constexpr SimTime kMs = 1000;

// Appends the CRC of all the bytes given, low byte first: a CRC of 0x4B37 goes out as 0x37, 0x4B.
// The vector is taken by value, so the caller's copy keeps its length. Tests also use this to
// check a received frame: they strip its last two bytes, run the rest through here and expect the
// same frame back.
Bytes with_trailer(Bytes bytes) {
    std::uint16_t crc = crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// Addresses and lengths travel high byte first, the opposite of the trailer. The shifts run 24,
// 16, 8, 0, so 0x08008000 becomes 08 00 80 00.
void put_be32(Bytes* bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Asks for the CRC of a flash range. The frame is 3 header bytes, 4 of address, 4 of length and 2
// of trailer, 13 in all; the pacing and power tests depend on that size.
Bytes region_request(std::uint32_t address, std::uint32_t length) {
    Bytes frame = {0x04, 0xF3, 0x02};
    put_be32(&frame, address);
    put_be32(&frame, length);
    return with_trailer(frame);
}

// Builds a write request: 3 header bytes, 4 of address, 2 of length, the data, then the trailer.
// Data therefore starts at index 9, which is why later tests read a block's payload from
// write.data() + 9. The length field holds 16 bits, so data must stay below 0x10000 bytes. A block
// of 0x4000 bytes makes a frame of 16395.
Bytes block_request(std::uint32_t address, const Bytes& data) {
    Bytes frame = {0x04, 0xF3, 0x01};
    put_be32(&frame, address);
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    return with_trailer(frame);
}

Bytes reset_request() {
    return with_trailer({0x04, 0xF3, 0x03});
}

// Repeats the request's first 11 bytes (header, address, length) and adds the flash CRC high byte
// first, then the trailer low byte first. Swapping either order would make the expected answer
// wrong. The result is 15 bytes, and the request must have at least 11.
Bytes region_answer(const Bytes& request, std::uint16_t crc) {
    Bytes answer(request.begin(), request.begin() + 11);
    answer.push_back(static_cast<std::uint8_t>(crc >> 8));
    answer.push_back(static_cast<std::uint8_t>(crc));
    return with_trailer(answer);
}

// The acknowledgement is the first 9 bytes of the request, without its data, under a new trailer:
// 11 bytes whatever the block's size.
Bytes block_answer(const Bytes& request) {
    return with_trailer(Bytes(request.begin(), request.begin() + 9));
}

// Erased flash reads as 0xFF, so the expected CRC is taken over that many 0xFF bytes. It holds
// only while nothing has been written to the range.
Bytes erased_crc_answer(const Bytes& request, std::uint32_t length) {
    Bytes erased(length, 0xFF);
    return region_answer(request, crc16_modbus(erased.data(), static_cast<std::int32_t>(length)));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// With pacing off, an answer is ready within the call that delivers the request, so most tests
// need not move the clock. The flash is 0x10000 bytes, which the offsets in the tests below are
// chosen to fit.
SimConfig unpaced() {
    SimConfig config;
    config.pacing = false;
    config.flash_size = 0x10000;
    return config;
}

// A simulator that is on at time 0, and a clock the test moves.
struct Device {
    Sim sim;
    // Absolute time, not an interval. Only at() changes it, so several send() calls in a row all
    // happen at the same instant.
    SimTime now = 0;

    // The configuration is used at time 0, and whatever the simulator puts out on starting stays
    // in sim.out until the first take(), send() or at().
    explicit Device(const SimConfig& config = unpaced()) { sim_start(&sim, config, now); }

    // Swapping leaves sim.out empty, so each call returns only the bytes that came since the last
    // one. A test that discards a result has also cleared it for the next check.
    Bytes take() {
        Bytes out;
        out.swap(sim.out);
        return out;
    }
    // Sends bytes at the current time and returns what is answered at once.
    Bytes send(const Bytes& bytes) {
        sim_receive(&sim, bytes.data(), bytes.size(), now);
        return take();
    }
    // Moves the clock and returns what became due meanwhile.
    Bytes at(SimTime time) {
        now = time;
        sim_advance(&sim, now);
        return take();
    }
};

// The shortest useful exchange, used throughout to see whether the device is listening. Its
// expected answer depends on the first four flash bytes, so it changes once a test writes there.
const Bytes kLinkProbe = region_request(kFlashBase, 4);

TEST(SimCrc, AgreesWithThePublishedAndProtocolVectors) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for the digits 1 to 9. It ties the
    // shared CRC function to something outside this code, since the other expectations are
    // computed with that same function.
    EXPECT_EQ(crc16_modbus(digits, 9), 0x4B37);
    // Requests as the tool sends them, each accepted and answered.
    struct Case { const char* what; Bytes request; std::size_t answer_length; } cases[] = {
        {"link probe", {0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x04, 0xE0, 0xDD}, 15},
        {"write block", {0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x97, 0xD3}, 11},
        {"reset", {0x04, 0xF3, 0x03, 0x34, 0xF0}, 5},
    };
    for (const Case& c : cases) {
        Device device;
        Bytes answer = device.send(c.request);
        // Must be an ASSERT: the next line steps back two bytes from the end, which needs an
        // answer that is not empty.
        ASSERT_EQ(answer.size(), c.answer_length) << c.what;
        EXPECT_EQ(with_trailer(Bytes(answer.begin(), answer.end() - 2)), answer) << c.what;
    }
    // The same frames with a wrong trailer are dropped.
    Device device;
    // The reset frame from the table with its trailer bytes swapped, F0 34 for 34 F0. It is
    // neither answered nor counted as a request.
    EXPECT_TRUE(device.send({0x04, 0xF3, 0x03, 0xF0, 0x34}).empty());
    EXPECT_EQ(device.sim.counts.requests, 0u);
}

TEST(SimReplies, CarryTheRequestHeaderAndTheFlashCrc) {
    Device device;
    // Erased flash: the probe reports the CRC of four 0xFF bytes.
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));

    Bytes data = {0x01, 0x02, 0x03, 0x04};
    Bytes write = block_request(kFlashBase + 0x100, data);
    EXPECT_EQ(device.send(write), block_answer(write));
    EXPECT_EQ(Bytes(device.sim.flash.begin() + 0x100, device.sim.flash.begin() + 0x104), data);
    // The bytes just before and just after the four written must still be erased, which catches a
    // write that is off by one or too long.
    EXPECT_EQ(device.sim.flash[0xFF], 0xFF);
    EXPECT_EQ(device.sim.flash[0x104], 0xFF);

    Bytes region = region_request(kFlashBase + 0x100, 4);
    EXPECT_EQ(device.send(region), region_answer(region, crc16_modbus(data.data(), 4)));

    // A region of length 0 is the CRC of no bytes.
    Bytes empty = region_request(kFlashBase, 0);
    // 0xFFFF is the start value of this CRC, and with no bytes to process it is also the result.
    EXPECT_EQ(device.send(empty), region_answer(empty, 0xFFFF));

    EXPECT_EQ(device.send(reset_request()), with_trailer({0x04, 0xF3, 0x03}));
    EXPECT_TRUE(device.sim.reset_done);
    EXPECT_TRUE(device.sim.flash_dump_due);
    // One answer for each request above: probe, write, region, empty region and reset.
    EXPECT_EQ(device.sim.counts.answers, 5u);
}

TEST(SimFraming, FindsRequestsHoweverTheBytesArrive) {
    // 300 is 0x012C, so both bytes of the length field matter. The three-read case cuts this frame
    // after 2 bytes, before the command byte, and again after 100, inside the data.
    Bytes data(300, 0x5A);
    Bytes write = block_request(kFlashBase, data);
    Bytes probe_answer = erased_crc_answer(kLinkProbe, 4);
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        Bytes answered;
        std::uint32_t requests;
    } cases[] = {
        {"a request split across reads",
         {Bytes(kLinkProbe.begin(), kLinkProbe.begin() + 5), Bytes(kLinkProbe.begin() + 5, kLinkProbe.end())},
         probe_answer, 1},
        {"a block request split across three reads",
         {Bytes(write.begin(), write.begin() + 2), Bytes(write.begin() + 2, write.begin() + 100),
          Bytes(write.begin() + 100, write.end())},
         block_answer(write), 1},
        {"two requests in one read", {concat({kLinkProbe, write})}, concat({probe_answer, block_answer(write)}), 2},
        {"garbage before a request", {concat({{0x00, 0x13, 0x11, 0xF3, 0x04, 0x04, 0xF3, 0x07}, kLinkProbe})},
         probe_answer, 1},
        {"a damaged request, then a good one",
         {concat({Bytes(kLinkProbe.begin(), kLinkProbe.end() - 1), {0x00}, kLinkProbe})}, probe_answer, 1},
    };
    for (const Case& c : cases) {
        Device device;
        Bytes answered;
        // Answers are joined over all reads, so a case fixes which bytes come back and in what
        // order, not which read brought them out.
        for (const Bytes& read : c.reads) {
            Bytes out = device.send(read);
            answered.insert(answered.end(), out.begin(), out.end());
        }
        EXPECT_EQ(answered, c.answered) << c.what;
        // Distinguishes a frame that was taken from one that was dropped: the damaged request must
        // not raise the count, so that case expects 1 although two frames were sent.
        EXPECT_EQ(device.sim.counts.requests, c.requests) << c.what;
    }
}

// A region's checksum is put together from kept per-granule CRCs: it must agree with the
// plain CRC of the same bytes for any start and length, before and after writes, and with
// the wrong-CRC fault.
TEST(SimCrc, RegionChecksumsAgreeWithThePlainCrcWhereverTheyStartAndEnd) {
    for (bool wrong_crc : {false, true}) {
        SimConfig config = unpaced();
        config.wrong_crc = wrong_crc;
        Device device(config);
        Bytes expected(config.flash_size, 0xFF);
        std::uint32_t x = 12345;
        // A fixed linear congruential generator, so each run writes the same bytes. The low 8 bits
        // are shifted away because in such a generator modulo 2^32 they repeat after short cycles.
        auto next = [&x] { return x = x * 1103515245 + 12345, x >> 8; };
        // Pairs of offset and length, picked around multiples of 0x400. For example {0x3FF, 0x402}
        // ends at 0x801: one byte before 0x400, all of 0x400 to 0x7FF, and one byte from 0x800.
        // {1, 0xFFFF} and {0xFC00, 0x400} both end exactly at the end of the flash.
        const std::uint32_t regions[][2] = {{0, 4}, {0, 0x10000}, {1, 0xFFFF}, {0x3FF, 0x402}, {0x400, 0x400},
                                            {0x7FFF, 1}, {0x1234, 0x8765}, {0xFC00, 0x400}, {0, 0x4000}};
        // Round 0 checks erased flash, since the write comes after the checks; rounds 1 and 2
        // check it after one and two writes. Any kept CRC that a write failed to refresh would
        // show there.
        for (int round = 0; round < 3; ++round) {
            for (const auto& region : regions) {
                Bytes request = region_request(kFlashBase + region[0], region[1]);
                Bytes bytes(expected.begin() + region[0], expected.begin() + region[0] + region[1]);
                // The fault is modelled as the CRC of the region with its first byte inverted.
                // Regions of 4 bytes or fewer are exempt, so here {0, 4} and {0x7FFF, 1} still
                // expect the true CRC. The inversion is done on a copy and leaves expected as it
                // was.
                if (wrong_crc && region[1] > 4) {
                    bytes[0] = static_cast<std::uint8_t>(~bytes[0]);
                }
                EXPECT_EQ(device.send(request),
                          region_answer(request, crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()))))
                    << "round " << round << " at " << region[0] << " length " << region[1];
            }
            // A write that starts and ends inside granules.
            Bytes data(0x1000 + round * 0x333);
            for (std::uint8_t& byte : data) {
                byte = static_cast<std::uint8_t>(next());
            }
            std::uint32_t offset = 0x0A10 + static_cast<std::uint32_t>(round) * 0x2F01;
            device.send(block_request(kFlashBase + offset, data));
            std::copy(data.begin(), data.end(), expected.begin() + offset);
            // Compared as a plain bool so that a failure does not print two 64 KiB vectors. It
            // stops the test, because later rounds compare against expected and would fail too.
            ASSERT_TRUE(device.sim.flash == expected);
        }
    }
}

// A frame's trailer is checked from running CRCs of what came in: a block request split
// every way still counts, and a damaged one among good ones does not.
TEST(SimFraming, BlockRequestsBehindADamagedOneAreTaken) {
    Bytes data(0x4000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Neighbouring data bytes differ by 13 modulo 256, so the pair 04 F3 that opens a request
        // cannot occur inside the undamaged data and be taken for a new frame.
        data[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    Bytes good = block_request(kFlashBase, data);
    Bytes damaged = good;
    // Index 5000 lies in the data, past the 9 leading bytes. The length field is intact, so the
    // frame looks complete and only its trailer shows the damage.
    damaged[5000] ^= 0x01;
    Device device;
    Bytes all = concat({damaged, good, kLinkProbe});
    Bytes answers;
    // The 32803 bytes arrive in 33 reads of up to 997. Reads do not line up with frames: the good
    // block starts 443 bytes into the 17th read, right behind the end of the damaged one.
    for (std::size_t at = 0; at < all.size(); at += 997) {
        Bytes chunk(all.begin() + static_cast<std::ptrdiff_t>(at),
                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 997)));
        Bytes out = device.send(chunk);
        answers.insert(answers.end(), out.begin(), out.end());
    }
    // The probe's answer carries the CRC of the block's first four bytes, so the good block must
    // be in flash before the probe behind it is handled.
    EXPECT_EQ(answers, concat({block_answer(good), region_answer(kLinkProbe, crc16_modbus(data.data(), 4))}));
    EXPECT_EQ(device.sim.counts.requests, 2u);
    // Every byte of the damaged frame is counted as garbage, and none of the good frames that
    // follow it.
    EXPECT_EQ(device.sim.counts.garbage_bytes, damaged.size());
}

TEST(SimFraming, ResynchronisesWhenAFrameGoesQuiet) {
    // The head of a block request swallows the probe behind it until the line goes quiet;
    // then the device gives up the partial frame and finds the probe inside it.
    Device device;
    // The length field says 0x0100, so the device waits for 9 + 256 + 2 = 267 bytes, while only 9
    // + 13 = 22 arrive.
    Bytes head = {0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x01, 0x00};
    EXPECT_TRUE(device.send(concat({head, kLinkProbe})).empty());
    // The bytes came at time 0, so the gap ends exactly at kSimFrameGapUs. One microsecond earlier
    // the device must still be waiting.
    EXPECT_TRUE(device.at(kSimFrameGapUs - 1).empty());
    EXPECT_EQ(device.at(kSimFrameGapUs), erased_crc_answer(kLinkProbe, 4));
    // Only the 9 head bytes are given up. The probe's 13 bytes are read again as a frame of their
    // own, and nothing stays in the receive buffer.
    EXPECT_EQ(device.sim.counts.garbage_bytes, head.size());
    EXPECT_TRUE(device.sim.rx.empty());

    // A block request claiming more than the device's buffer is garbage at once.
    Device big;
    // The length field says 0x4001, one more than the 0x4000-byte blocks other tests send with
    // success. The answer to the probe must come without moving the clock.
    Bytes too_long = {0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x40, 0x01};
    EXPECT_EQ(big.send(concat({too_long, kLinkProbe})), erased_crc_answer(kLinkProbe, 4));
}

TEST(SimFlash, RefusesAnythingOutsideTheFlashSilently) {
    const std::uint32_t size = unpaced().flash_size;
    Bytes four = {1, 2, 3, 4};
    // The write cases step over both edges: size - 4 is the last offset where four bytes fit, and
    // size - 2 leaves two outside. For 0xFFFFFFFE, address plus length wraps to 2 in 32 bits, so a
    // range check that adds them in 32 bits would see a small end address.
    struct Case { const char* what; Bytes request; bool answered; } cases[] = {
        {"write below the base", block_request(kFlashBase - 4, four), false},
        {"write straddling the base", block_request(kFlashBase - 2, four), false},
        {"write straddling the end", block_request(kFlashBase + size - 2, four), false},
        {"write past the end", block_request(kFlashBase + size, four), false},
        {"write far past the end (address wraps)", block_request(0xFFFFFFFE, four), false},
        {"write of the last bytes", block_request(kFlashBase + size - 4, four), true},
        {"region past the end", region_request(kFlashBase, size + 1), false},
        {"region over the whole flash", region_request(kFlashBase, size), true},
    };
    for (const Case& c : cases) {
        Device device;
        // A copy taken before the request, so that a refused write that stored even part of its
        // data is noticed.
        Bytes erased = device.sim.flash;
        Bytes answer = device.send(c.request);
        EXPECT_EQ(!answer.empty(), c.answered) << c.what;
        EXPECT_EQ(device.sim.counts.refused, c.answered ? 0u : 1u) << c.what;
        if (!c.answered) {
            EXPECT_EQ(device.sim.flash, erased) << c.what;
            // The device goes on listening.
            EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4)) << c.what;
        }
    }
}

TEST(SimFlash, StartsWithTheGivenContents) {
    const std::uint32_t size = unpaced().flash_size;
    // 16 bytes longer than the flash, to feed the case with too much. Consecutive bytes differ by
    // 7, so contents loaded at a shifted position would not match.
    Bytes pattern(size + 0x10);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    struct Case { const char* what; std::size_t given; std::size_t kept; } cases[] = {
        {"nothing given", 0, 0},
        {"one byte", 1, 1},
        {"part of the flash, not block aligned", 0x4321, 0x4321},
        {"the whole flash", size, size},
        {"more than the flash: the excess is dropped", size + 0x10, size},
    };
    for (const Case& c : cases) {
        SimConfig config = unpaced();
        config.flash_contents.assign(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(c.given));
        Device device(config);
        Bytes expected(size, 0xFF);
        std::copy(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(c.kept), expected.begin());
        ASSERT_EQ(device.sim.flash, expected) << c.what;
        // The device reports it: the checksum over the whole flash is that of these bytes.
        Bytes whole = region_request(kFlashBase, size);
        // Asks over the protocol as well, so that checksums kept for the flash must also account
        // for the initial contents, not just for later writes.
        EXPECT_EQ(device.send(whole), region_answer(whole, crc16_modbus(expected.data(), size))) << c.what;
    }
}

TEST(SimFlash, EraseOnFirstWriteAfterEachPowerOn) {
    // The device holds an old image; the tool sends only block 1, the one that changed.
    const std::uint32_t block = 0x1000;
    Bytes old_image(3 * block, 0x11);
    Bytes changed(block, 0x22);
    Bytes write = block_request(kFlashBase + block, changed);
    Bytes other = block_request(kFlashBase + 2 * block, Bytes(block, 0x33));
    Bytes verify = region_request(kFlashBase, 3 * block);
    auto crc_of = [](const Bytes& bytes) { return crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size())); };
    Bytes updated = old_image;
    std::copy(changed.begin(), changed.end(), updated.begin() + block);
    // What the flash holds if the first write erases all of it: 0xFF in blocks 0 and 2 and the new
    // data in block 1. The old 0x11 bytes are gone even where nothing was written.
    Bytes only_changed(3 * block, 0xFF);
    std::copy(changed.begin(), changed.end(), only_changed.begin() + block);

    struct Case { const char* what; bool erase; Bytes after_write; } cases[] = {
        {"a flash that keeps what it holds", false, updated},
        {"a flash erased by the first write", true, only_changed},
    };
    for (const Case& c : cases) {
        SimConfig config = unpaced();
        config.flash_contents = old_image;
        config.erase_on_first_write = c.erase;
        Device device(config);
        EXPECT_EQ(device.send(write), block_answer(write)) << c.what;
        EXPECT_EQ(Bytes(device.sim.flash.begin(), device.sim.flash.begin() + 3 * block), c.after_write) << c.what;
        EXPECT_TRUE(std::all_of(device.sim.flash.begin() + 3 * block, device.sim.flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }))
            << c.what;
        // The verify reports the flash as it is: it matches the new image only if nothing was erased.
        Bytes answer = device.send(verify);
        EXPECT_EQ(answer, region_answer(verify, crc_of(c.after_write))) << c.what;
        // With erasing on, blocks 0 and 2 read 0xFF in place of 0x11, so a tool that sent just the
        // changed block sees its verify fail. Without erasing the verify matches.
        EXPECT_EQ(answer == region_answer(verify, crc_of(updated)), !c.erase) << c.what;
        // Later writes in the same power-on keep what the first one left.
        device.send(other);
        EXPECT_EQ(device.sim.flash[block], 0x22) << c.what;
        EXPECT_EQ(device.sim.flash[2 * block], 0x33) << c.what;
    }

    // Neither an ignored nor a refused write erases; after a power cycle the next write erases again.
    SimConfig config = unpaced();
    config.flash_contents = old_image;
    config.erase_on_first_write = true;
    // Request numbers start at 1 and include ignored and refused requests. That is why the power
    // cycle set for 4 comes at the fourth send below.
    config.ignore_request = {1};
    config.power_cycle_after = {4};
    config.power_on_delay_ms = 10;
    Device device(config);
    // The device is off for the first 10 ms and would drop the requests, so the clock has to move
    // before any of them is sent.
    device.at(10 * kMs);
    EXPECT_TRUE(device.send(write).empty());                                        // 1: ignored
    EXPECT_TRUE(device.send(block_request(kFlashBase + 0x10000, changed)).empty());  // 2: refused
    EXPECT_EQ(device.sim.flash[0], 0x11);
    EXPECT_EQ(device.send(other), block_answer(other));                             // 3: erases
    // Block 0 is erased although the write went to block 2: the erase covers the whole flash, not
    // just the range written.
    EXPECT_EQ(device.sim.flash[0], 0xFF);
    EXPECT_EQ(device.sim.flash[2 * block], 0x33);
    device.send(write);                                                             // 4: then off
    EXPECT_EQ(device.sim.power, SimPower::Off);
    device.at(100 * kMs);
    Bytes first = block_request(kFlashBase, {0x44});
    EXPECT_EQ(device.send(first), block_answer(first));                             // 5: erases again
    EXPECT_EQ(device.sim.flash[0], 0x44);
    // Request 4 had put 0x22 here. Finding 0xFF shows that the first write after the power cycle
    // erased what the previous power-on had written.
    EXPECT_EQ(device.sim.flash[block], 0xFF);
    EXPECT_EQ(device.sim.flash[2 * block], 0xFF);
}

TEST(SimPower, DropsEverythingUntilItIsOn) {
    SimConfig config = unpaced();
    config.power_on_delay_ms = 300;
    Device device(config);
    EXPECT_TRUE(device.send(kLinkProbe).empty());
    EXPECT_TRUE(device.at(299 * kMs).empty());
    // Half a request before power-on does not join the bytes after it.
    EXPECT_TRUE(device.send(Bytes(kLinkProbe.begin(), kLinkProbe.begin() + 6)).empty());
    device.at(300 * kMs);
    EXPECT_EQ(device.sim.power, SimPower::On);
    // The last 7 bytes of the probe arrive once the device is on. They are no request by
    // themselves, and they must not keep the complete probe sent next from being found.
    EXPECT_TRUE(device.send(Bytes(kLinkProbe.begin() + 6, kLinkProbe.end())).empty());
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));
    // The whole 13-byte probe and the 6-byte first half came while off. The 7-byte rest came after
    // power-on and is not counted.
    EXPECT_EQ(device.sim.counts.bytes_while_off, 13u + 6u);
    EXPECT_EQ(device.sim.counts.requests, 1u);

    // Now the 300 ms run from the first byte received. Nothing is sent before 1000 ms, so the
    // device is still off then and comes on at 1300 ms.
    config.delay_from_first_byte = true;
    Device late(config);
    EXPECT_TRUE(late.at(1000 * kMs).empty());
    EXPECT_EQ(late.sim.power, SimPower::Off);
    late.send(kLinkProbe);
    late.at(1299 * kMs);
    EXPECT_EQ(late.sim.power, SimPower::Off);
    late.at(1300 * kMs);
    EXPECT_EQ(late.sim.power, SimPower::On);
}

TEST(SimPacing, AnswersAfterLineTimeAndProgrammingTime) {
    SimConfig config = unpaced();
    config.pacing = true;
    Device device(config);
    // 16395 bytes at 11 bits a byte take 195.7 ms at 921600 baud; programming takes 20 ms more.
    Bytes write = block_request(kFlashBase, Bytes(0x4000, 0x33));
    EXPECT_TRUE(device.send(write).empty());
    // 195.7 ms on the line and 20 ms of programming make 215.7 ms, so the answer is missing at 215
    // ms and there at 216 ms.
    EXPECT_TRUE(device.at(215 * kMs).empty());
    EXPECT_EQ(device.at(216 * kMs), block_answer(write));
    EXPECT_EQ(sim_next_event(&device.sim), kSimNever);

    // 13 bytes take 155 us; a probe arriving behind the block waits for it.
    Bytes write2 = block_request(kFlashBase + 0x4000, Bytes(0x4000, 0x44));
    // Sent at 216 ms, the block is done 215.7 ms later, at about 431.7 ms, and the probe adds
    // 0.155 ms. Both answers are therefore out by 432 ms. The probe still reports the first
    // block's data, as this one went to 0x4000.
    device.send(concat({write2, kLinkProbe}));
    EXPECT_TRUE(device.at(431 * kMs).empty());
    EXPECT_EQ(device.at(432 * kMs),
              concat({block_answer(write2), region_answer(kLinkProbe, crc16_modbus(write.data() + 9, 4))}));

    Device probe(config);
    probe.send(kLinkProbe);
    // 13 bytes take a little over 155 us, and the time is rounded up to the next microsecond, so
    // nothing is sent early.
    EXPECT_EQ(sim_next_event(&probe.sim), 156u);
    EXPECT_TRUE(probe.at(155).empty());
    EXPECT_EQ(probe.at(156), erased_crc_answer(kLinkProbe, 4));
}

TEST(SimPacing, AnswerDelayComesOnTopOfTheLineAndProgrammingTime) {
    Bytes write = block_request(kFlashBase, Bytes(0x4000, 0x33));
    // The paced figures fit a byte time of 11.935 us, which is 11 bits at 921600 baud cut to whole
    // nanoseconds. 16395 bytes make 195674.3 us, rounded up to 195675; with 20 ms and 30 ms added
    // the block is answered at 245675 us.
    struct Case { const char* what; bool pacing; Bytes request; SimTime answered_at; } cases[] = {
        {"probe, unpaced", false, kLinkProbe, 30 * kMs},
        {"probe, paced", true, kLinkProbe, 30 * kMs + 156},
        {"block, paced", true, write, 30 * kMs + 195675 + 20 * kMs},  // line time, programming, delay
    };
    for (const Case& c : cases) {
        SimConfig config = unpaced();
        config.pacing = c.pacing;
        config.answer_delay_ms = 30;
        Device device(config);
        EXPECT_TRUE(device.send(c.request).empty()) << c.what;
        EXPECT_EQ(sim_next_event(&device.sim), c.answered_at) << c.what;
        EXPECT_TRUE(device.at(c.answered_at - 1).empty()) << c.what;
        EXPECT_FALSE(device.at(c.answered_at).empty()) << c.what;
    }

    // Each request takes its delay in turn: two probes in one read are answered 30 ms apart.
    SimConfig config = unpaced();
    config.answer_delay_ms = 30;
    Device device(config);
    Bytes probe_answer = erased_crc_answer(kLinkProbe, 4);
    // The second delay starts when the first answer goes out, not when the bytes arrive, so the
    // answers come at 30 ms and 60 ms and not together.
    EXPECT_TRUE(device.send(concat({kLinkProbe, kLinkProbe})).empty());
    EXPECT_EQ(device.at(30 * kMs), probe_answer);
    EXPECT_TRUE(device.at(59 * kMs).empty());
    EXPECT_EQ(device.at(60 * kMs), probe_answer);
}

TEST(SimFaults, EachChangesOnlyItsOwnAnswer) {
    Bytes probe_answer = erased_crc_answer(kLinkProbe, 4);
    Bytes damaged = probe_answer;
    // Inverting the byte guarantees that it differs from the right one, whatever the CRC happens
    // to be.
    damaged.back() = static_cast<std::uint8_t>(~damaged.back());
    // Framed as an answer, but without the CRC it exists to carry.
    Bytes short_answer = with_trailer(Bytes(probe_answer.begin(), probe_answer.begin() + 11));
    // A split cuts at half the length, rounded down: 7 of the 15 bytes go first and 8 follow.
    Bytes first_half(probe_answer.begin(), probe_answer.begin() + 7);
    Bytes second_half(probe_answer.begin() + 7, probe_answer.end());

    struct Case {
        const char* what;
        SimConfig config;
        // What the second of three probes brings: at once, and by 200 ms later.
        Bytes at_once;
        Bytes later;
    };
    auto with = [](auto change) {
        SimConfig config = unpaced();
        change(&config);
        return config;
    };
    // Each fault is aimed at request 2. In the timed ones the first number is the request and the
    // second a delay in milliseconds.
    Case cases[] = {
        {"no fault", unpaced(), probe_answer, {}},
        {"ignored request", with([](SimConfig* c) { c->ignore_request = {2}; }), {}, {}},
        {"damaged trailer", with([](SimConfig* c) { c->damage_trailer = {2}; }), damaged, {}},
        {"short answer", with([](SimConfig* c) { c->short_answer = {2}; }), short_answer, {}},
        {"split answer", with([](SimConfig* c) { c->split_answer = {{2, 40}}; }), first_half, second_half},
        {"duplicate answer", with([](SimConfig* c) { c->duplicate_answer = {{2, 30}}; }), probe_answer, probe_answer},
        {"split and duplicate", with([](SimConfig* c) { c->split_answer = {{2, 40}}; c->duplicate_answer = {{2, 30}}; }),
         first_half, concat({second_half, probe_answer})},
    };
    for (const Case& c : cases) {
        Device device(c.config);
        // The probes before and after the faulty one must get the normal answer, which shows that
        // a fault neither starts early nor lingers.
        EXPECT_EQ(device.send(kLinkProbe), probe_answer) << c.what;
        EXPECT_EQ(device.send(kLinkProbe), c.at_once) << c.what;
        EXPECT_EQ(device.at(200 * kMs), c.later) << c.what;
        EXPECT_EQ(device.send(kLinkProbe), probe_answer) << c.what;
        // An ignored request still counts as received, so each row expects 3.
        EXPECT_EQ(device.sim.counts.requests, 3u) << c.what;
    }

    // The timed parts come at their times, not before.
    Device split(cases[6].config);
    split.send(kLinkProbe);
    split.send(kLinkProbe);
    EXPECT_TRUE(split.at(39 * kMs).empty());
    EXPECT_EQ(split.at(40 * kMs), second_half);
    EXPECT_TRUE(split.at(69 * kMs).empty());
    EXPECT_EQ(split.at(70 * kMs), probe_answer);
}

TEST(SimFaults, IgnoredWriteLeavesTheFlashAlone) {
    SimConfig config = unpaced();
    config.ignore_request = {1};
    Device device(config);
    Bytes erased = device.sim.flash;
    EXPECT_TRUE(device.send(block_request(kFlashBase, {1, 2})).empty());
    EXPECT_EQ(device.sim.flash, erased);
}

TEST(SimFaults, DroppedBlockAcknowledgementThenTheResend) {
    // The tool hears nothing for block request 2 and sends the block again.
    SimConfig config = unpaced();
    config.ignore_request = {2};
    Device device(config);
    Bytes write = block_request(kFlashBase + 0x200, {5, 6, 7});
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));
    EXPECT_TRUE(device.send(write).empty());
    // An ignored block is not stored either. The flash changes only when the resend, request 3,
    // arrives.
    EXPECT_EQ(device.sim.flash[0x200], 0xFF);
    EXPECT_EQ(device.send(write), block_answer(write));
    EXPECT_EQ(device.sim.flash[0x200], 5);
    EXPECT_EQ(device.sim.counts.block_requests, 2u);
    EXPECT_EQ(device.sim.counts.answers, 2u);
}

TEST(SimFaults, WrongCrcOnlyInTheVerifyAnswer) {
    SimConfig config = unpaced();
    config.wrong_crc = true;
    Device device(config);
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));
    Bytes verify = region_request(kFlashBase, 0x8000);
    Bytes answer = device.send(verify);
    ASSERT_EQ(answer.size(), 15u);
    // The trailer fits the answer, so the frame itself is valid and only the flash CRC inside it
    // is wrong.
    EXPECT_EQ(with_trailer(Bytes(answer.begin(), answer.end() - 2)), answer);
    EXPECT_NE(answer, erased_crc_answer(verify, 0x8000));
    Bytes differing(0x8000, 0xFF);
    // The reported value is the CRC the region would have if its first byte were inverted, here
    // 0xFF to 0x00.
    differing[0] = 0x00;
    EXPECT_EQ(answer, region_answer(verify, crc16_modbus(differing.data(), 0x8000)));
    EXPECT_EQ(device.sim.flash[0], 0xFF);  // the stored flash is what was written
}

TEST(SimFaults, NoiseWhileOffAndBetweenAnswers) {
    SimConfig config = unpaced();
    config.noise_bytes = 5;
    config.power_on_delay_ms = 120;
    config.seed = 7;
    config.noise_after_answer_ms = 100;
    Device device(config);
    // The first noise is put out on starting, before the clock moves, so take() alone must return
    // it.
    EXPECT_EQ(device.take().size(), 5u);  // at once
    EXPECT_EQ(device.at(50 * kMs).size(), 5u);
    EXPECT_EQ(device.at(100 * kMs).size(), 5u);
    EXPECT_TRUE(device.at(150 * kMs).empty());  // on since 120 ms: quiet until an answer
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));
    EXPECT_TRUE(device.at(249 * kMs).empty());
    // The probe was answered at 150 ms, and 100 ms of quiet brings the next noise at 250 ms.
    EXPECT_EQ(device.at(250 * kMs).size(), 5u);

    // No noise while a request is arriving after the answer.
    device.send(kLinkProbe);
    device.at(260 * kMs);
    // The second answer went out at 250 ms, so noise would be due at 350 ms. These three bytes at
    // 260 ms open a request that is never finished, and no noise may have come by 400 ms.
    device.send(Bytes(kLinkProbe.begin(), kLinkProbe.begin() + 3));
    EXPECT_TRUE(device.at(400 * kMs).empty());

    // The same seed gives the same noise.
    Device again(config);
    Device other(config);
    EXPECT_EQ(again.take(), other.take());
}

TEST(SimFaults, HangupAndPowerCycle) {
    Bytes write = block_request(kFlashBase, {9, 8, 7});
    SimConfig config = unpaced();
    config.hangup_after = 2;
    Device gone(config);
    // The first request is answered as usual. The second reaches the limit: it is carried out, but
    // the line goes before its answer.
    EXPECT_FALSE(gone.send(kLinkProbe).empty());
    EXPECT_TRUE(gone.send(write).empty());
    EXPECT_TRUE(gone.sim.hung_up);
    EXPECT_EQ(gone.sim.flash[0], 9);  // carried out before the line went

    config = unpaced();
    config.power_cycle_after = {1};
    config.power_on_delay_ms = 500;
    Device cycled(config);
    // Takes the device through its first 500 ms off. The write then switches it off again at 500
    // ms, so it returns at 1000 ms and the probe in between is lost.
    cycled.at(500 * kMs);
    EXPECT_TRUE(cycled.send(write).empty());
    EXPECT_EQ(cycled.sim.power, SimPower::Off);
    EXPECT_TRUE(cycled.send(kLinkProbe).empty());
    cycled.at(1000 * kMs);
    EXPECT_EQ(cycled.sim.power, SimPower::On);
    Bytes probe = region_request(kFlashBase, 3);
    EXPECT_EQ(cycled.send(probe), region_answer(probe, crc16_modbus(write.data() + 9, 3)));  // flash kept
    EXPECT_EQ(cycled.sim.counts.power_ons, 2u);
}

TEST(SimReset, WhatRunsAfterwards) {
    const std::string banner = kSimApplicationBanner;
    struct Case { AfterReset mode; bool answers_later; Bytes after_100ms; } cases[] = {
        {AfterReset::Silent, false, {}},
        {AfterReset::Application, false, Bytes(banner.begin(), banner.end())},
        {AfterReset::BootLoader, true, {}},
    };
    for (const Case& c : cases) {
        SimConfig config = unpaced();
        config.after_reset = c.mode;
        Device device(config);
        EXPECT_EQ(device.send(reset_request()), with_trailer({0x04, 0xF3, 0x03}));
        EXPECT_TRUE(device.sim.reset_done);
        // 100 ms is long enough for the default banner delay. In the other two modes nothing may
        // be sent by itself.
        EXPECT_EQ(device.at(100 * kMs), c.after_100ms);
        EXPECT_EQ(!device.send(kLinkProbe).empty(), c.answers_later);
    }
}

TEST(SimReset, BannerDelay) {
    const std::string text = kSimApplicationBanner;
    const Bytes banner(text.begin(), text.end());
    const Bytes reset_answer = with_trailer({0x04, 0xF3, 0x03});
    // 5 bytes of reset request take 60 us on a paced line.
    struct Case { const char* what; bool pacing; std::uint32_t delay_ms; SimTime answer_at; } cases[] = {
        {"the default, unpaced", false, kSimDefaultBannerDelayMs, 0},
        {"250 ms, paced", true, 250, 60},
        {"none, unpaced", false, 0, 0},
        {"none, paced", true, 0, 60},
    };
    for (const Case& c : cases) {
        SimConfig config = unpaced();
        config.pacing = c.pacing;
        config.after_reset = AfterReset::Application;
        config.banner_delay_ms = c.delay_ms;
        Device device(config);
        Bytes first = device.send(reset_request());
        // On a paced line the answer waits for the request's 5 bytes to pass, so the first send
        // returns nothing and the clock has to move 60 us.
        if (c.answer_at > 0) {
            EXPECT_TRUE(first.empty()) << c.what;
            first = device.at(c.answer_at);
        }
        if (c.delay_ms == 0) {
            // One burst: the banner right behind the answer's trailer.
            EXPECT_EQ(first, concat({reset_answer, banner})) << c.what;
            EXPECT_EQ(sim_next_event(&device.sim), kSimNever) << c.what;
            continue;
        }
        EXPECT_EQ(first, reset_answer) << c.what;
        // The delay counts from when the answer went out, not from when the request was sent: 60
        // us + 250 ms gives 250060 us.
        SimTime banner_at = c.answer_at + SimTime{c.delay_ms} * kMs;
        EXPECT_EQ(sim_next_event(&device.sim), banner_at) << c.what;
        EXPECT_TRUE(device.at(banner_at - 1).empty()) << c.what;
        EXPECT_EQ(device.at(banner_at), banner) << c.what;
    }
}

// The application starts once the boot loader has sent its whole answer, even one that goes
// out in two parts.
TEST(SimReset, BannerFollowsTheLastPartOfASplitResetAnswer) {
    const std::string text = kSimApplicationBanner;
    const Bytes reset_answer = with_trailer({0x04, 0xF3, 0x03});
    SimConfig config = unpaced();
    config.after_reset = AfterReset::Application;
    config.banner_delay_ms = 0;
    config.split_answer = {{1, 30}};
    Device device(config);
    // The reset answer has 5 bytes, so the split sends 2 at once and 3 after 30 ms. With a banner
    // delay of 0 the banner must wait for those 3, or it would land in the middle of the answer.
    EXPECT_EQ(device.send(reset_request()), Bytes(reset_answer.begin(), reset_answer.begin() + 2));
    EXPECT_TRUE(device.at(29 * kMs).empty());
    EXPECT_EQ(device.at(30 * kMs), concat({Bytes(reset_answer.begin() + 2, reset_answer.end()),
                                           Bytes(text.begin(), text.end())}));
}

TEST(SimReset, IgnoredResetsAreCountedButNeitherCarriedOutNorAnswered) {
    SimConfig config = unpaced();
    config.ignore_resets = true;
    config.after_reset = AfterReset::Application;
    Device device(config);
    EXPECT_TRUE(device.send(reset_request()).empty());
    // Sent twice to show that the setting holds for each reset, unlike ignore_request, which names
    // single requests.
    EXPECT_TRUE(device.send(reset_request()).empty());
    EXPECT_TRUE(device.at(1000 * kMs).empty());  // no banner either
    EXPECT_FALSE(device.sim.reset_done);
    EXPECT_FALSE(device.sim.flash_dump_due);
    // Still the boot loader: other requests are answered.
    EXPECT_EQ(device.send(kLinkProbe), erased_crc_answer(kLinkProbe, 4));
    EXPECT_EQ(device.sim.counts.reset_requests, 2u);
    EXPECT_EQ(device.sim.counts.answers, 1u);
    // Two resets and one probe make 3 requests, of which only the probe was answered. The test
    // fixes this part of the summary's wording, so changing the text means changing it here too.
    EXPECT_NE(sim_summary(&device.sim).find("requests 3 (region 1, block 0, reset 2), answers 1"), std::string::npos)
        << sim_summary(&device.sim);
}

}  // namespace
