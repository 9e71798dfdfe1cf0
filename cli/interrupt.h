// SIGINT and SIGTERM: a flag every update looks at before it sends, and a descriptor
// that becomes readable at once, so that no wait on the line outlasts the signal.
#pragma once

void install_interrupt_handlers();
bool interrupt_requested();
// Readable from the first signal on; for poll.
int interrupt_fd();
