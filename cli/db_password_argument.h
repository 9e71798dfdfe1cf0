// A password written in --db stays readable by every local user in /proc/PID/cmdline (and ps)
// for as long as the process runs: a watch runs all day.
#pragma once

// Overwrites, in the process's own argument memory, each --db value that is a PostgreSQL URL
// with a password: with its shown form (no password) when that fits, else with '*'. Call it
// once the arguments have been parsed (the parse keeps its own copies).
void hide_db_passwords(int argc, char** argv);
