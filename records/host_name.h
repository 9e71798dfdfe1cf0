// This computer's name, for the records' `host` (and `station` by default).
#pragma once

#include <string>

std::string host_name();
