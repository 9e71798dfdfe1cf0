// The update state machine: one step per timer tick, driven by the window.
#pragma once

#include "engine/update_job.h"

// One step of the update; does nothing in Failed, Done or an unknown state.
void job_step(UpdateJob* job);

// Sends the new state's first request (if it has one), notes the time and records the state.
void enter_state(UpdateJob* job, JobState state);
