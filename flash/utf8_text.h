// Text from outside (port and file names, USB strings, names from the command line) made fit
// for the records: JSON, the databases and Python all need valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// `text` with each ill-formed UTF-8 sequence (each maximal subpart, as Unicode recommends) and
// each NUL byte replaced by U+FFFD. The original bytes are not kept anywhere.
std::string valid_utf8(std::string_view text);
