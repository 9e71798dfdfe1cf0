// The doctor's link probe: the update's first request, asked again until an answer or the limit.
#include <vector>

#include "cli/doctor.h"
#include "flash/device_run.h"
#include "flash/reply_reader.h"
#include "cli/system.h"
#include "engine/job_step.h"
#include "engine/seam.h"

namespace {

// Takes every whole frame already buffered before it reads again, since one read may bring
// several. Frames that do not answer the request in the job's buffer are dropped. The reader
// belongs to the line, so bytes of a frame cut off by the deadline are still there on the next
// call.
bool answered(DeviceLine* line, const UpdateJob* job, std::uint32_t deadline) {
    std::uint8_t chunk[256];
    std::vector<std::uint8_t> frame;
    for (;;) {
        while (take_frame(&line->reader, &frame)) {
            if (reply_answers(job->frame_buffer, static_cast<std::size_t>(job->frame_length), frame.data(),
                              frame.size())) {
                return true;
            }
        }
        long n = read_line(&line->port, chunk, sizeof chunk, deadline);
        if (n <= 0) {
            return false;
        }
        feed_bytes(&line->reader, chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

DoctorCheck doctor_not_probed(const std::string& port) {
    return {"link", port, Mark::Warn, "not probed: see the failed checks above", ""};
}

DoctorCheck doctor_open_and_probe(const std::string& port) {
    SerialLine opened;
    std::string error;
    if (open_line(port, kBaudRate, &opened, &error) != LineOpenResult::Opened) {
        return {"link", port, Mark::Fail, "not probed: " + error, ""};
    }
    return doctor_probe_link(&opened);
}

DoctorCheck doctor_probe_link(SerialLine* opened) {
    const std::string port = opened->path;
    DoctorCheck result{"link", port, Mark::Fail, "", ""};
    DeviceLine line;
    line.port = *opened;
    // Ownership of the handle and the lock file moves to the local line; emptying the caller's
    // copy leaves close_line below as the one place that gives them up.
    opened->handle = -1;  // the probe's line now
    opened->lock_file.clear();
    std::vector<std::uint8_t> frame_buffer(kFrameBufferSize, 0);
    // The job only points at the line, the frame buffer and the port's name, so all three must
    // outlive it.
    UpdateJob job{};
    job.port_path = port.c_str();
    job.port_handle = &line;
    job.baud_rate = kBaudRate;
    job.node_address = kNodeAddress;
    job.read_size = kFrameBufferSize;
    job.frame_buffer = frame_buffer.data();
    job.flash_base = kFlashBase;
    std::uint32_t started = tick_count();
    std::uint32_t limit = started + kProbeLimitMs;
    bool answer = false;
    enter_state(&job, Connect);
    // The signed difference stays right when the 32-bit tick counter wraps: with the limit at
    // 0x00000100 and the clock at 0xFFFFFFF0 it is -272, so the loop goes on.
    while (!answer && !interrupt_requested() && static_cast<std::int32_t>(tick_count() - limit) < 0 &&
           !line.port.line_lost) {
        enter_state(&job, Linking);  // one link request
        // Each request gets its own reply time, counted from its sending, but the last wait is cut
        // at the limit so that the probe does not run past it.
        std::uint32_t deadline = job.last_send_tick + job.reply_timeout;
        if (static_cast<std::int32_t>(deadline - limit) > 0) {
            deadline = limit;
        }
        answer = answered(&line, &job, deadline);
    }
    std::uint32_t took = tick_count() - started;
    close_line(&line.port);
    if (answer) {
        result.mark = Mark::Ok;
        result.detail = "the boot loader answered a link request (" + std::to_string(took) + " ms)";
    } else if (line.port.line_lost) {
        result.detail = "the line went away during the link probe";
        result.fix = "reconnect the device and run again";
    } else {
        result.mark = Mark::Warn;
        result.detail = "no boot loader answered link requests within " + std::to_string(kProbeLimitMs / 1000) +
                        " s (the device is off, or runs its application)";
        result.fix = "power-cycle the device while vxt7-flash waits for it";
    }
    return result;
}
