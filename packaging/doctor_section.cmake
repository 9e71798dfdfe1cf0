# Writes help2man's include file: the doctor's --help as a section of the man page, its
# description as a paragraph and each option as a tagged paragraph (as help2man writes the
# program's own), so that the text is filled to the page's width.
execute_process(COMMAND ${FLASH} doctor --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
# Lines starting with . or ' would be read as requests.
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(FIND "${help}" "\nUsage:" usage)
string(SUBSTRING "${help}" 0 ${usage} description)
string(SUBSTRING "${help}" ${usage} -1 rest)
# One list item a line: the text's own semicolons kept out of CMake's list separator.
string(REPLACE ";" "<semicolon>" rest "${rest}")
string(REPLACE "\n" ";" lines "${rest}")
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ].*[^ ])   *([^ ].*)$")
    # "  -p,--port PATH ...   the serial port to check ...": the option, then what it does.
    string(APPEND body ".TP\n\\fB${CMAKE_MATCH_1}\\fR\n${CMAKE_MATCH_2}\n")
  elseif(NOT line STREQUAL "")
    string(APPEND body ".PP\n${line}\n")
  endif()
endforeach()
string(REPLACE "<semicolon>" ";" body "${body}")
file(WRITE ${OUTPUT} "[DOCTOR]\n.B vxt7\\-flash doctor\n[\\fB\\-\\-port\\fR \\fIPATH\\fR] [\\fB\\-\\-json\\fR \\-]\n.PP\n${description}\n${body}")
