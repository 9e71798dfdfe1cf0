// Inside the POSIX platform files: the descriptor that a signal makes readable, so that
// every wait on the line can poll for it too.
#pragma once

// -1 before install_interrupt_handlers.
int interrupt_wake_fd();
