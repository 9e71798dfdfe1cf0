/*
 * Picks Redraw when standard error is a terminal, Plain otherwise.
 */
#include <unistd.h>

#include "cli/system.h"

ConsoleKind console_kind() {
    return isatty(STDERR_FILENO) == 1 ? ConsoleKind::Redraw : ConsoleKind::Plain;
}
