/*
 * Maps an update's result to a fixed name and to a process exit code. Success is derived from the
 * code being 0, so a new result needs a case in both switches, and its exit code also decides
 * whether it counts as success.
 */
#include "flash/outcome.h"

namespace vxt7 {

const char* result_name(Result outcome) {
    switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Verified: return "verified";
    case Outcome::UpToDate: return "up_to_date";
    case Outcome::CrcMismatch: return "crc_mismatch";
    case Outcome::NoDevice: return "no_device";
    case Outcome::NoAnswer: return "no_answer";
    case Outcome::LineLost: return "line_lost";
    case Outcome::PortError: return "port_error";
    case Outcome::ResetUnconfirmed: return "reset_unconfirmed";
    case Outcome::Interrupted: return "interrupted";
    }
    // Reached only by a value without a case above; exit_code gives such a value 1, so it counts
    // as failed.
    return "unknown";
}

int exit_code(Result outcome) {
    switch (outcome) {
    case Outcome::Done:
    case Outcome::Verified:
    case Outcome::UpToDate: return 0;
    case Outcome::PortError: return 3;
    case Outcome::NoDevice: return 4;
    case Outcome::NoAnswer:
    case Outcome::LineLost: return 5;
    case Outcome::CrcMismatch: return 6;
    case Outcome::ResetUnconfirmed: return 7;
    case Outcome::Interrupted: return kExitInterrupted;
    }
    return 1;
}

bool succeeded(Result outcome) {
    return exit_code(outcome) == 0;
}

}  // namespace vxt7
