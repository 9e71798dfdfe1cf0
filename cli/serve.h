// `vxt7-flash serve ...` (argv[0] is the subcommand): the dashboard of a records database alone,
// handed on to the dashboard's library (Linux), or refused (Windows).
#pragma once

int serve_main(int argc, char** argv);
