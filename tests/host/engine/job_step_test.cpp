/*
 * Drives the update state machine one step at a time against a scripted device and a hand-moved
 * clock, then compares requests, log, status texts and job fields. An update runs from Start
 * through Connect, Linking, Programming, Verifying and Resetting to Done, or to Failed on a CRC
 * mismatch. Whole-run tests let the fake device answer as a boot loader; single-step tests put the
 * job in a state and queue the replies themselves. Device, clock and logs are globals that
 * building a Job resets, so a test sets them up after building its Job and uses one Job at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/job_step.h"
#include "fakes.h"

namespace {

using fake::Bytes;

PortHandle const kPort = reinterpret_cast<PortHandle>(0x1234);

// The job as start-up and the button leave it, with a patterned image.
struct Job {
    Bytes frame = Bytes(kFrameBufferSize, 0);
    Bytes image;
    UpdateJob job{};

    explicit Job(std::int32_t extended_size) : image(static_cast<std::size_t>(extended_size)) {
        for (std::size_t i = 0; i < image.size(); ++i) {
            // i * 31 alone repeats every 256 bytes, so neighbouring blocks would look the same;
            // the i >> 9 term makes them differ and exposes a block taken from the wrong offset.
            image[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
        }
        fake::reset(kPort);
        job.read_size = kFrameBufferSize;
        job.frame_buffer = frame.data();
        job.node_address = kNodeAddress;
        job.port_handle = kPort;
        job.extended_size = extended_size;
        job.image_buffer = image.data();
        job.flash_base = kFlashBase;
        job.baud_rate = kBaudRate;
        job.state = Start;
    }

    // Steps until the job reaches `state`, at most `limit` steps; time moves 10 ms a tick.
    bool run_until(JobState state, int limit = 1000) {
        for (int i = 0; i < limit && job.state != state; ++i) {
            job_step(&job);
            fake::now_ms += 10;
        }
        return job.state == state;
    }
};

// Asks for the CRC of the first 4 bytes of flash; a valid answer is what shows that the device is
// there.
Bytes link_probe() {
    return {0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x04, 0xE0, 0xDD};
}

std::uint32_t be32(const Bytes& frame, std::size_t at) {
    return (std::uint32_t{frame[at]} << 24) | (std::uint32_t{frame[at + 1]} << 16) |
           (std::uint32_t{frame[at + 2]} << 8) | frame[at + 3];
}

// Filters by the sub-command in byte 2, keeps the send order and returns copies, so the result
// survives a later change to the recorded requests. at() throws on a frame shorter than 3 bytes
// instead of reading past its end.
std::vector<Bytes> requests_with(std::uint8_t sub_command) {
    std::vector<Bytes> found;
    for (const Bytes& request : fake::device.requests) {
        if (request.at(2) == sub_command) {
            found.push_back(request);
        }
    }
    return found;
}

TEST(JobStep, WholeUpdateOfTheEmbeddedImageSize) {
    Job j(0xCC000);
    fake::device.answer_like_boot_loader = true;
    fake::device.unanswered_requests = 3;  // the device is still off for the first link requests

    ASSERT_TRUE(j.run_until(Done));

    std::vector<Bytes> blocks = requests_with(WriteBlockRequest);
    // 0xCC000 / 0x4000 is 51 with no remainder, so the last block is a full one and starts 50 *
    // 0x4000 = 0xC8000 past the flash base.
    ASSERT_EQ(blocks.size(), 51u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].size(), 16395u);
        EXPECT_EQ(be32(blocks[i], 3), kFlashBase + i * 0x4000) << "block " << i;
    }
    EXPECT_EQ(be32(blocks.back(), 3), 0x080D0000u);
    // The fake stores a block at the address in its header, so equality here checks data and
    // addresses together.
    EXPECT_TRUE(std::equal(j.image.begin(), j.image.end(), fake::device.flash.begin()));

    std::vector<Bytes> regions = requests_with(RegionChecksumRequest);
    ASSERT_EQ(regions.size(), 5u);  // four link probes, one verify
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(regions[i], link_probe());
    }
    EXPECT_EQ(regions[4], (Bytes{0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00, 0x71, 0x1D}));
    EXPECT_EQ(requests_with(ResetRequest), (std::vector<Bytes>{{0x04, 0xF3, 0x03, 0x34, 0xF0}}));
    EXPECT_EQ(fake::device.requests.back(), (Bytes{0x04, 0xF3, 0x03, 0x34, 0xF0}));
    // A purge empties the fake's reply queue, so one made between a request and its read would
    // lose the answer.
    EXPECT_EQ(fake::device.purges, 1);
    EXPECT_EQ(fake::statuses.back(), "Programming Completed OK");
    EXPECT_NE(std::find(fake::statuses.begin(), fake::statuses.end(), "programming 0x80d0000"), fake::statuses.end());
}

TEST(JobStep, ConsoleLogOfATwoBlockUpdate) {
    Job j(0x8000);
    fake::device.answer_like_boot_loader = true;
    fake::device.unanswered_requests = 1;

    job_step(&j.job);  // Start: resets the progress fields, sends nothing
    EXPECT_EQ(j.job.state, Connect);
    EXPECT_EQ(j.job.block_length, 0x4000);
    EXPECT_EQ(j.job.next_offset, 0);
    EXPECT_EQ(j.job.reply_timeout, 100u);
    EXPECT_TRUE(fake::device.requests.empty());

    job_step(&j.job);  // Connect: first link request and its pause, no read
    EXPECT_EQ(j.job.state, Linking);
    EXPECT_EQ(fake::device.requests, std::vector<Bytes>{link_probe()});
    // The probe is stamped at 0, before the pause. That is why the step at 100 ms does not send
    // again and the one at 101 ms does.
    EXPECT_EQ(fake::now_ms, 100u);
    EXPECT_EQ(fake::device.reads, 0);

    fake::device.replies.push_back({0x04, 0xF3});  // a fragment: dumped, then ignored
    job_step(&j.job);  // 100 ms since the probe: not yet due again
    EXPECT_EQ(fake::device.requests.size(), 1u);

    fake::now_ms += 1;
    job_step(&j.job);  // due: the probe again, answered this time, and the first block
    EXPECT_EQ(j.job.state, Programming);
    EXPECT_EQ(fake::device.purges, 1);

    // Four replies are still to be read (two blocks, verify, reset) and a step reads once, so 10
    // steps leave room.
    ASSERT_TRUE(j.run_until(Done, 10));

    // The CRC depends on the image pattern, so it is worked out here. Both log lines show the same
    // value because the flash now equals the image.
    std::uint16_t crc = crc16_modbus(j.image.data(), 0x8000);
    char crc_lines[64];
    std::snprintf(crc_lines, sizeof crc_lines, "Remote CRC %#x\nLocal  CRC %#x\n", crc, crc);
    const std::string expected = std::string() +
        "CONTACTING...\n"
        "RX: 04 f3\n"
        "CONTACTING...\n"
        "RX: 04 f3 02 08 00 80 00 00 00 00 04 b0 01 3d 99\n"  // CRC of four erased bytes
        "REMOTE DEVICE LINK ESTABLISHED\n"
        "PROG ADDR 0x8008000, LEN 0x4000, FROM 0...<FLUSH> - SENT - <FLUSH>- OK\n<FLUSH>"
        "PROG ADDR 0x800c000, LEN 0x4000, FROM 0x4000...<FLUSH> - SENT - <FLUSH>- OK\n<FLUSH>"
        "Verifying address 0x8008000, image size 0x8000 bytes\n"
        "frame length   13 bytes sent\n" +
        crc_lines +
        "CRCs match\n"
        "Resetting target\n"
        "frame length    5 bytes sent\n"
        "frame length    5 bytes received & OK\n";
    EXPECT_EQ(fake::log_with_flushes, expected);

    const std::vector<std::string> statuses{"Establishing Link...", "programming 0x8008000", "programming 0x800c000",
                                            "Verifying...",         "Program Verified OK",   "Resetting target...",
                                            "Programming Completed OK"};
    EXPECT_EQ(fake::statuses, statuses);
}

// A job part-way through an update, waiting in `state` for the reply to a request sent at `sent`.
Job waiting_in(JobState state, std::uint32_t sent, std::uint32_t now) {
    Job j(0x8000);
    j.job.state = state;
    j.job.block_length = 0x4000;
    // With 0x4000 of 0x8000 bytes done, the block in flight is the last one, so an accepted reply
    // in Programming leads to Verifying.
    j.job.next_offset = 0x4000;
    j.job.reply_timeout = state == Linking ? 100 : 10000;
    j.job.last_send_tick = sent;
    // Set after the Job is built, because its constructor puts the clock back to 0.
    fake::now_ms = now;
    // The raw pointers inside job stay good on return: moving a vector hands over its heap buffer,
    // and an elided return moves nothing.
    return j;
}

TEST(JobStep, RequestsFallDueOnlyAfterTheirTimeOut) {
    // The limit is strict: at exactly 100 or 10000 ms a request is not yet due. Across the wrap,
    // 0x10 - 0xFFFFFF00 in unsigned 32-bit arithmetic is 0x110, or 272 ms, which is over the link
    // limit of 100 and under the block limit of 10000. Resetting waits 100 ms whatever
    // reply_timeout holds.
    struct Case { const char* name; JobState state; std::uint32_t sent; std::uint32_t now; bool resent; } cases[] = {
        {"link at 100 ms", Linking, 5000, 5100, false},
        {"link at 101 ms", Linking, 5000, 5101, true},
        {"link across the wrap", Linking, 0xFFFFFF00, 0x10, true},
        {"block at 10000 ms", Programming, 5000, 15000, false},
        {"block at 10001 ms", Programming, 5000, 15001, true},
        {"block across the wrap", Programming, 0xFFFFFF00, 0x10, false},
        {"verify at 10000 ms", Verifying, 5000, 15000, false},
        {"verify at 10001 ms", Verifying, 5000, 15001, true},
        {"reset at 100 ms", Resetting, 5000, 5100, false},
        {"reset at 101 ms despite the 10 s reply time-out", Resetting, 5000, 5101, true},
    };
    for (const Case& c : cases) {
        Job j = waiting_in(c.state, c.sent, c.now);
        job_step(&j.job);
        EXPECT_EQ(fake::device.requests.size(), c.resent ? 1u : 0u) << c.name;
        EXPECT_EQ(fake::device.reads, 1) << c.name << ": a step reads once, after any resend";
        // The fake is not set to answer here, so a resend brings no reply and the state cannot
        // move on.
        EXPECT_EQ(j.job.state, c.state) << c.name;
        // A resend restarts the wait from the current tick. Without one the old send time must
        // stay, or the request could be put off again and again.
        EXPECT_EQ(j.job.last_send_tick, c.resent ? c.now : c.sent) << c.name;
    }
}

TEST(JobStep, BlockTimeOutLogsAndResendsTheSameBlockThenReads) {
    // 11001 - 1000 is 10001 ms, one past the block limit.
    Job j = waiting_in(Programming, 1000, 11001);
    fake::device.replies.push_back(fake::with_trailer({0x04, 0xF3, 0x01}));  // the answer to the resend

    job_step(&j.job);

    ASSERT_EQ(fake::device.requests.size(), 2u);  // the block again, then the verify request
    const Bytes& block = fake::device.requests[0];
    EXPECT_EQ(be32(block, 3), 0x0800C000u);
    EXPECT_TRUE(std::equal(block.begin() + 9, block.end() - 2, j.image.begin() + 0x4000));
    EXPECT_EQ(fake::log_with_flushes,
              "TIMEOUT\nPROG ADDR 0x800c000, LEN 0x4000, FROM 0x4000...<FLUSH> - SENT - <FLUSH>- OK\n<FLUSH>"
              "Verifying address 0x8008000, image size 0x8000 bytes\nframe length   13 bytes sent\n");
    EXPECT_EQ(j.job.state, Verifying);
}

TEST(JobStep, RejectedRepliesChangeNothing) {
    const Bytes rejected[] = {{}, {0x04, 0xF3}, {0x04, 0xF3, 0x35, 0x43}, Bytes(20, 0x55)};
    for (JobState state : {Programming, Verifying, Resetting}) {
        for (const Bytes& reply : rejected) {
            // Only 50 ms have passed, under the limit in all three states, so a request seen here
            // could not come from a time-out.
            Job j = waiting_in(state, 1000, 1050);
            fake::device.replies.push_back(reply);
            job_step(&j.job);
            EXPECT_EQ(j.job.state, state);
            EXPECT_EQ(j.job.next_offset, 0x4000);
            EXPECT_EQ(j.job.last_send_tick, 1000u);
            EXPECT_TRUE(fake::device.requests.empty());
            EXPECT_EQ(fake::log, "") << "only Linking dumps what it reads";
        }
    }
}

// The application may talk right behind the reset answer, in the same read: in Resetting
// the answer at the front of the read counts; elsewhere a read is judged whole.
TEST(JobStep, AReadLedByTheResetAnswerCompletesOnlyInResetting) {
    const Bytes reset_answer = fake::with_trailer({0x04, 0xF3, 0x03});
    const Bytes banner = {'V', 'X', 'T', '7', ' ', 'a', 'p', 'p', '\r', '\n'};
    Bytes answer_then_banner = reset_answer;
    answer_then_banner.insert(answer_then_banner.end(), banner.begin(), banner.end());
    Bytes damaged_then_banner = answer_then_banner;
    // Index 4 is the last trailer byte of the 5-byte answer, so the answer fails its own CRC.
    damaged_then_banner[4] ^= 0xFF;
    Bytes banner_then_answer = banner;
    banner_then_answer.insert(banner_then_answer.end(), reset_answer.begin(), reset_answer.end());
    // Taken whole, the 15 bytes of answer and banner fail the CRC, which keeps Programming and
    // Verifying where they are; Resetting gets through by judging the first 5 bytes.
    struct Case {
        const char* what;
        JobState state;
        Bytes read;
        JobState after;
    } cases[] = {
        {"the answer, then the banner", Resetting, answer_then_banner, Done},
        {"the answer alone", Resetting, reset_answer, Done},
        {"a damaged answer, then the banner", Resetting, damaged_then_banner, Resetting},
        {"the banner, then the answer", Resetting, banner_then_answer, Resetting},
        {"a block acknowledgement followed by more", Programming, answer_then_banner, Programming},
        {"a verify answer followed by more", Verifying, answer_then_banner, Verifying},
    };
    for (const Case& c : cases) {
        Job j = waiting_in(c.state, 1000, 1050);
        fake::log.clear();
        fake::device.replies.push_back(c.read);
        job_step(&j.job);
        EXPECT_EQ(j.job.state, c.after) << c.what;
        EXPECT_TRUE(fake::device.requests.empty()) << c.what;
        if (c.after == Done) {
            // The logged length is that of the answer, 5 bytes, even when the read brought 15.
            EXPECT_EQ(fake::log, "frame length    5 bytes received & OK\n") << c.what;
        }
    }
}

TEST(JobStep, ShortLastBlockOfAnUnalignedImage) {
    Job j(0x6000);
    fake::device.answer_like_boot_loader = true;
    ASSERT_TRUE(j.run_until(Done));

    std::vector<Bytes> blocks = requests_with(WriteBlockRequest);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(be32(blocks[0], 3), 0x08008000u);
    // The 11 extra bytes are the 9-byte header and the 2-byte trailer.
    EXPECT_EQ(blocks[0].size(), 0x4000u + 11);
    EXPECT_EQ(be32(blocks[1], 3), 0x0800C000u);
    EXPECT_EQ(blocks[1].size(), 0x2000u + 11);
    EXPECT_EQ(blocks[1][7], 0x20);
    EXPECT_EQ(blocks[1][8], 0x00);
    // The short length stays in the job after the run, so Start has to put back 0x4000 before
    // another update.
    EXPECT_EQ(j.job.block_length, 0x2000);
    EXPECT_EQ(be32(requests_with(RegionChecksumRequest).back(), 7), 0x6000u);
}

TEST(JobStep, CrcMismatchFailsAndNothingFollows) {
    Job j(0x8000);
    fake::device.answer_like_boot_loader = true;
    // The fake leaves the CRC for the 4-byte link probe right, so the link comes up and the
    // failure shows at the verify request.
    fake::device.wrong_verify_crc = true;
    ASSERT_TRUE(j.run_until(Failed));

    EXPECT_NE(fake::log.find("CRC FAIL\n"), std::string::npos);
    EXPECT_EQ(fake::log.find("CRCs match"), std::string::npos);
    EXPECT_EQ(fake::statuses.back(), "FAILED");
    std::size_t sent = fake::device.requests.size();
    int reads = fake::device.reads;
    std::string log = fake::log;
    for (int i = 0; i < 50; ++i) {
        // A jump of 20000 ms passes both the 100 ms and the 10000 ms limit, so a Failed job that
        // still sent requests would be caught.
        fake::now_ms += 20000;
        job_step(&j.job);
    }
    EXPECT_EQ(j.job.state, Failed);
    EXPECT_EQ(fake::device.requests.size(), sent);
    EXPECT_EQ(fake::device.reads, reads);
    EXPECT_EQ(fake::log, log);
    EXPECT_TRUE(requests_with(ResetRequest).empty());
}

TEST(JobStep, FinishedAndUnknownStatesDoNothing) {
    for (std::uint32_t state : {5u, 7u, 8u, 0xFFFFFFFFu}) {
        // Sent at 0 and now 50000 puts both limits long past, so a state that still resent would
        // show up.
        Job j = waiting_in(static_cast<JobState>(state), 0, 50000);
        job_step(&j.job);
        EXPECT_EQ(j.job.state, state);
        EXPECT_TRUE(fake::device.requests.empty());
        EXPECT_EQ(fake::device.reads, 0);
        EXPECT_TRUE(fake::statuses.empty());
    }
}

TEST(JobStep, RestartAfterAnUpdateResetsProgress) {
    for (bool fail : {false, true}) {
        // A 0x6000 image ends on a 0x2000 block, so block_length is not already 0x4000 when Start
        // has to restore it.
        Job j(0x6000);
        fake::device.answer_like_boot_loader = true;
        fake::device.wrong_verify_crc = fail;
        ASSERT_TRUE(j.run_until(fail ? Failed : Done));
        ASSERT_NE(j.job.next_offset, 0);

        j.job.state = Start;  // the button
        // Cleared so that the checks below count requests of the second run alone.
        fake::device.requests.clear();
        job_step(&j.job);
        EXPECT_EQ(j.job.state, Connect);
        EXPECT_EQ(j.job.block_length, 0x4000);
        EXPECT_EQ(j.job.next_offset, 0);
        EXPECT_EQ(j.job.reply_timeout, 100u);
        EXPECT_TRUE(fake::device.requests.empty());

        // Without this the second run would end in Failed again when fail is true.
        fake::device.wrong_verify_crc = false;
        ASSERT_TRUE(j.run_until(Done));
        EXPECT_EQ(requests_with(WriteBlockRequest).size(), 2u);
    }
}

TEST(JobStep, ShortReplyToTheVerifyRequestIsNoAnswer) {
    Job j(0x8000);
    fake::device.answer_like_boot_loader = true;
    // Run until the verify request is out, then let a late block acknowledgement arrive first.
    ASSERT_TRUE(j.run_until(Verifying));
    // The fake queues its answer while the request is being written, so the answer is already last
    // in the queue once the state is Verifying.
    Bytes verify_answer = fake::device.replies.back();
    fake::device.replies.clear();
    // With its trailer this frame has 11 bytes and a valid CRC, but a verify answer has 15. Taking
    // a device CRC from offsets 11 and 12 would pick up bytes beyond this reply.
    fake::device.replies.push_back(fake::with_trailer({0x04, 0xF3, 0x01, 0x08, 0x00, 0xC0, 0x00, 0x40, 0x00}));
    std::size_t sent = fake::device.requests.size();

    job_step(&j.job);
    EXPECT_EQ(j.job.state, Verifying);
    EXPECT_EQ(fake::log.find("Remote CRC"), std::string::npos);

    fake::now_ms = j.job.last_send_tick + 10001;  // the verify request falls due again
    // The saved answer is read first; the fake's own answer to the resend queues up behind it and
    // is not read in this step.
    fake::device.replies.push_back(verify_answer);
    job_step(&j.job);
    EXPECT_EQ(fake::device.requests.size(), sent + 2) << "the verify request again, then the reset request";
    EXPECT_EQ(fake::device.requests[sent], requests_with(RegionChecksumRequest).back());
    EXPECT_EQ(j.job.state, Resetting);
    EXPECT_NE(fake::log.find("CRCs match\n"), std::string::npos);
}

}  // namespace
