// The program's entry on Windows (linked with -municode): the arguments are read as UTF-16 and
// handed on as UTF-8, which every file open turns back (flash/file_open.h) and SQLite takes as
// it is.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "cli/settings.h"
#include "cli/system.h"
#include "flash/win32/utf16.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        std::optional<std::string> argument = utf8_from_utf16(argv[i]);
        if (!argument) {
            std::fprintf(stderr, "vxt7-flash: argument %d is not valid UTF-16: nothing done\n", i);
            return kExitUsage;
        }
        arguments.push_back(*argument);
    }
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return vxt7_main(argc, pointers.data());
}
