// `vxt7-flash serve ...` (argv[0] is the subcommand): the dashboard of a records database alone.
#pragma once

int serve_main(int argc, char** argv);
