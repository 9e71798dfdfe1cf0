// The program's entry on Linux: the arguments are UTF-8 (or any bytes) already.
#include "cli/system.h"

int main(int argc, char** argv) {
    return vxt7_main(argc, argv);
}
