// How one device's update ended: its name in the record and its exit code.
#pragma once

#include "flash/vxt7_flash.h"

using Outcome = vxt7::Result;

inline const char* outcome_name(Outcome outcome) {
    return vxt7::result_name(outcome);
}
inline int outcome_exit_code(Outcome outcome) {
    return vxt7::exit_code(outcome);
}
// Whether the device ended where the run meant it to.
inline bool outcome_succeeded(Outcome outcome) {
    return vxt7::succeeded(outcome);
}
