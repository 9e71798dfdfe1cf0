/*
 * Joins adjacent string literals into one line at compile time.
 */
#include "cli/version.h"

#include "vxt7_version.h"

const char* const kToolVersionLine = "vxt7-flash " VXT7_VERSION VXT7_GIT_SUFFIX;
