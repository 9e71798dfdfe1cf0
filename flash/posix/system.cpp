// The wall clock on POSIX.
#include <time.h>

#include <cstdio>

#include "flash/platform.h"

std::string utc_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. The division truncates, so 999999999 ns prints
    // as .999 and never carries into the seconds.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
    return text;
}
