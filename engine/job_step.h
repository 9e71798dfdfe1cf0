// The update state machine: one step per timer tick, driven by the window.
#pragma once

#include "engine/update_job.h"

// One step of the update; does nothing in Failed, Done or an unknown state.
void job_step(UpdateJob* job);

// Sends the new state's first request (if it has one), notes the time and records the state.
void enter_state(UpdateJob* job, JobState state);

// What is done with an accepted reply, the same for every front end: each logs and
// reports as the window tool does and updates the record; the caller picks the next state.
// The link answer: the data time-out, and the port's queues purged.
void accept_link_reply(UpdateJob* job);
// A block's acknowledgement: moves on to the next block; false when it was the last.
bool accept_block_reply(UpdateJob* job);
// The verify answer against the image's CRC (`local_crc`, which a front end may have worked
// out before): logs both CRCs and reports the outcome; true when they match.
bool accept_verify_reply(UpdateJob* job, std::uint16_t local_crc);
// The reset acknowledgement.
void accept_reset_reply(UpdateJob* job);
