// The program's version: the project's, set once in the top CMakeLists.txt.
#pragma once

// "vxt7-flash 1.1.0 (git 0123456789ab-dirty)": what --version prints; no git part outside a checkout.
extern const char* const kToolVersionLine;
