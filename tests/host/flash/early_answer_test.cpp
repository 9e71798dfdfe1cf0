// Whole updates through the library over a fake line: the test plays the device on a pty's
// master, answering each request as its case says. An answer counts only when its bytes
// came after its request was written: answers a line delivers ahead of their requests (an
// echoing or buffering line, a device that talks out of turn) are passed over, however well
// they fit, so the device is never reset and never reported done on their account.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame.h"
#include "engine/update_job.h"
#include "flash/vxt7_flash.h"
#include "pty_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlocks = 3;
constexpr std::size_t kBlockHeader = 9;

Bytes with_trailer(Bytes frame) {
    std::uint16_t crc = crc16_modbus(frame.data(), static_cast<std::int32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

void put_be32(Bytes* bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// What a boot loader answers: a block's header echoed, a region's header and its CRC, the
// reset's header.
Bytes block_ack(std::uint32_t block) {
    Bytes head = {static_cast<std::uint8_t>(kNodeAddress), kFunctionCode, WriteBlockRequest};
    put_be32(&head, kFlashBase + static_cast<std::uint32_t>(block * kChunkSize));
    head.push_back(static_cast<std::uint8_t>(kChunkSize >> 8));
    head.push_back(static_cast<std::uint8_t>(kChunkSize));
    return with_trailer(head);
}

Bytes region_answer(std::uint32_t address, std::uint32_t length, std::uint16_t crc) {
    Bytes head = {static_cast<std::uint8_t>(kNodeAddress), kFunctionCode, RegionChecksumRequest};
    put_be32(&head, address);
    put_be32(&head, length);
    head.push_back(static_cast<std::uint8_t>(crc >> 8));
    head.push_back(static_cast<std::uint8_t>(crc));
    return with_trailer(head);
}

Bytes reset_answer() {
    return with_trailer({static_cast<std::uint8_t>(kNodeAddress), kFunctionCode, ResetRequest});
}

vxt7::Firmware test_firmware() {
    vxt7::Firmware firmware;
    firmware.path = "early.bin";
    firmware.format = "bin";
    firmware.image.resize(kBlocks * kChunkSize);
    for (std::size_t i = 0; i < firmware.image.size(); ++i) {
        firmware.image[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + 1);
    }
    firmware.size = static_cast<std::uint32_t>(firmware.image.size());
    firmware.crc = crc16_modbus(firmware.image.data(), static_cast<std::int32_t>(firmware.image.size()));
    return firmware;
}

// One request as the device took it.
struct Request {
    std::uint8_t kind = 0;  // the sub-command
    std::uint32_t address = 0;
    std::uint32_t length = 0;  // a region's length; a block's data length
};

bool is_link_probe(const Request& r) {
    return r.kind == RegionChecksumRequest && r.length < static_cast<std::uint32_t>(kChunkSize);
}

// The device's side: reads whole requests off the master and writes what `answer` gives
// for each (the request and how many came before it), in one write.
class FakeDevice {
public:
    using Answer = std::function<Bytes(const Request&, std::size_t index)>;

    FakeDevice(const std::string& path, Answer answer) : answer_(std::move(answer)) {
        if (!pty_link_open(&link_, path)) {
            ADD_FAILURE() << "pty_link_open: " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDevice() {
        done_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        pty_link_close(&link_);
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }

private:
    void serve() {
        Bytes pending;
        std::uint8_t chunk[4096];
        while (!done_.load()) {
            struct pollfd line = {link_.master_fd, POLLIN, 0};
            if (poll(&line, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = read(link_.master_fd, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), chunk, chunk + n);
            take_requests(&pending);
        }
    }
    void take_requests(Bytes* pending) {
        for (;;) {
            while (pending->size() >= 2 && ((*pending)[0] != kNodeAddress || (*pending)[1] != kFunctionCode)) {
                pending->erase(pending->begin());
            }
            if (pending->size() < kBlockHeader) {
                return;
            }
            Request request;
            request.kind = (*pending)[2];
            request.address = static_cast<std::uint32_t>((*pending)[3] << 24 | (*pending)[4] << 16 |
                                                         (*pending)[5] << 8 | (*pending)[6]);
            std::size_t size = 0;
            switch (request.kind) {
            case RegionChecksumRequest:
                size = static_cast<std::size_t>(kRegionRequestLength);
                if (pending->size() >= size) {
                    request.length = static_cast<std::uint32_t>((*pending)[7] << 24 | (*pending)[8] << 16 |
                                                                (*pending)[9] << 8 | (*pending)[10]);
                }
                break;
            case WriteBlockRequest:
                request.length = static_cast<std::uint32_t>((*pending)[7] << 8 | (*pending)[8]);
                size = request.length + static_cast<std::size_t>(kBlockRequestOverhead);
                break;
            case ResetRequest: size = static_cast<std::size_t>(kResetRequestLength); break;
            default: pending->erase(pending->begin()); continue;
            }
            if (pending->size() < size) {
                return;
            }
            pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(size));
            std::size_t index;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                index = requests_.size();
                requests_.push_back(request);
            }
            Bytes reply = answer_(request, index);
            if (!reply.empty() && write(link_.master_fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
                ADD_FAILURE() << "the device's write failed";
            }
        }
    }

    PtyLink link_;
    Answer answer_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
};

// What the device sends after a request, beside or instead of its proper answer.
enum class Ahead {
    None,                 // a proper boot loader: each answer after its request
    RestAfterFirstBlock,  // after block 0: the later blocks' acks, the verify answer, the reset answer
    ResetAfterVerify,     // after the verify request: its answer and the reset answer
};

struct AheadCase {
    const char* name;
    Ahead ahead;
    vxt7::Result result;
    std::vector<std::uint8_t> after_link;  // the kinds of the requests written after the link
    const char* message = "";              // a part of the record's message
};

const AheadCase kCases[] = {
    {"proper_device", Ahead::None, vxt7::Result::Done,
     {WriteBlockRequest, WriteBlockRequest, WriteBlockRequest, RegionChecksumRequest, ResetRequest}},
    // Block 1's ack came before block 1 was written: block 1 stays unanswered (no resend
    // here), nothing is verified and no reset is sent.
    {"answers_ahead_after_first_block", Ahead::RestAfterFirstBlock, vxt7::Result::NoAnswer,
     {WriteBlockRequest, WriteBlockRequest},
     "the block at 0x800c000 stayed unanswered after 1 send while programming: the flash is incomplete"},
    // The reset answer came with the verify's: the reset is sent, but never confirmed.
    {"reset_answer_with_the_verify_answer", Ahead::ResetAfterVerify, vxt7::Result::ResetUnconfirmed,
     {WriteBlockRequest, WriteBlockRequest, WriteBlockRequest, RegionChecksumRequest, ResetRequest}},
};

void PrintTo(const AheadCase& c, std::ostream* out) {
    *out << c.name;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class EarlyAnswer : public testing::TestWithParam<AheadCase> {};

TEST_P(EarlyAnswer, CountsOnlyAfterItsRequest) {
    const AheadCase& c = GetParam();
    vxt7::Firmware firmware = test_firmware();
    std::uint32_t extended = static_cast<std::uint32_t>(firmware.image.size());
    std::string path = "/tmp/vxt7-early-answer-" + std::to_string(getpid()) + "-" + c.name;
    FakeDevice device(path, [&](const Request& r, std::size_t) -> Bytes {
        if (is_link_probe(r)) {
            return region_answer(r.address, r.length, 0x1234);
        }
        std::uint32_t block = (r.address - kFlashBase) / static_cast<std::uint32_t>(kChunkSize);
        Bytes verify = region_answer(kFlashBase, extended, firmware.crc);
        switch (r.kind) {
        case WriteBlockRequest:
            if (c.ahead == Ahead::RestAfterFirstBlock) {
                if (block != 0) {
                    return {};
                }
                Bytes all = block_ack(0);
                for (std::uint32_t later = 1; later < kBlocks; ++later) {
                    all = joined({all, block_ack(later)});
                }
                return joined({all, verify, reset_answer()});
            }
            return block_ack(block);
        case RegionChecksumRequest:
            if (c.ahead == Ahead::RestAfterFirstBlock) {
                return {};
            }
            return c.ahead == Ahead::ResetAfterVerify ? joined({verify, reset_answer()}) : verify;
        case ResetRequest:
            return c.ahead == Ahead::None ? reset_answer() : Bytes{};
        default: return {};
        }
    });
    ASSERT_FALSE(HasFailure());

    vxt7::UpdateOptions options;
    options.wait_ms = 10000;
    options.block_timeout_ms = 1000;
    options.retries = 0;
    vxt7::Record record = vxt7::update(path, firmware, options, {}, nullptr);

    EXPECT_STREQ(vxt7::result_name(record.result), vxt7::result_name(c.result)) << record.message;
    EXPECT_NE(record.message.find(c.message), std::string::npos) << record.message;
    // The reset is sent again until answered: its resends are one entry here.
    std::vector<std::uint8_t> after_link;
    for (const Request& r : device.requests()) {
        bool resent_reset = r.kind == ResetRequest && !after_link.empty() && after_link.back() == ResetRequest;
        if (!is_link_probe(r) && !resent_reset) {
            after_link.push_back(r.kind);
        }
    }
    EXPECT_EQ(after_link, c.after_link) << record.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyAnswer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AheadCase>& info) { return info.param.name; });

}  // namespace
