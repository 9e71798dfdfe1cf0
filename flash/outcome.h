// How one device's update ended: its name in the record and its exit code.
#pragma once

enum class Outcome {
    Done,              // written, verified and restarted (or left in its boot loader on request)
    Verified,          // --verify-only, and the CRCs match
    UpToDate,          // --skip-if-current: it already held the image
    CrcMismatch,       // the device was not reset
    NoDevice,          // no boot loader answered within --wait
    NoAnswer,          // a request stayed unanswered after its resends
    LineLost,          // the line went away before the flash was verified
    PortError,         // the port could not be opened or set up, or another program holds it
    ResetUnconfirmed,  // verified, but the reset was never acknowledged
    Interrupted,       // SIGINT or SIGTERM
};

constexpr int kExitUsage = 2;
constexpr int kExitSeveralFailed = 8;
constexpr int kExitInterrupted = 130;

const char* outcome_name(Outcome outcome);
int outcome_exit_code(Outcome outcome);
// Whether the device ended where the run meant it to.
bool outcome_succeeded(Outcome outcome);
