# Writes help2man's include file: the doctor's --help as a section of the man page, its
# description as a paragraph and its usage and options as they are printed.
execute_process(COMMAND ${FLASH} doctor --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
# Lines starting with . or ' would be read as requests.
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(FIND "${help}" "\nUsage:" usage)
string(SUBSTRING "${help}" 0 ${usage} description)
string(SUBSTRING "${help}" ${usage} -1 rest)
file(WRITE ${OUTPUT} "[DOCTOR]\n.B vxt7\\-flash doctor\n[\\fB\\-\\-port\\fR \\fIPATH\\fR] [\\fB\\-\\-json\\fR \\-]\n.PP\n${description}\n.PP\n.nf\n${rest}.fi\n")
