# Writes help2man's include file for zelk-host: the fixed sections of
# SECTIONS, then a COMMANDS section holding each command's --help as the
# tool prints it. Run as cmake -DTOOL=... -DSECTIONS=... -DINCLUDE=... -P.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status})")
endif()
# The command names are the lines under "Subcommands:".
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${main}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${listed}")
set(commands "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${TOOL} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${name} --help failed (${status})")
  endif()
  # Literal text in roff: backslashes escaped, no line read as a request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND commands ".SS \"zelk-host ${name}\"\n.nf\n${text}.fi\n")
endforeach()
file(READ ${SECTIONS} sections)
file(WRITE ${INCLUDE} "${sections}\n${commands}")
