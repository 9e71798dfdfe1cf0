// Standard error connected to the journal (a systemd service's StandardError=journal): every
// line starts with its syslog priority, "<3>" for a failed device or an error that ends the run,
// "<4>" for a record not kept or waiting in the spool and a port another program holds, "<6>"
// for the rest, so that journalctl -p and its colours tell them apart.
#pragma once

#include <string_view>

// The priority prefix of a message that begins with `line` ("<3>", "<4>" or "<6>").
const char* journal_priority(std::string_view line);

#ifdef _WIN32
inline void journal_stream_start() {}
#else
// From here on every line written to stderr (also by the libraries) carries its prefix, when
// $JOURNAL_STREAM names the stream stderr is ("DEVICE:INODE", decimal); else nothing changes.
void journal_stream_start();
#endif
