# Writes a man page from a program's own --help text, so that the two never disagree.
#   cmake -DPROGRAM=... -DARGS="help exec" -DNAME=remotesql-exec -DSUMMARY="..." -DVERSION=...
#         -DOUTPUT=remotesql-exec.1 -P HelpToMan.cmake
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_VARIABLE help RESULT_VARIABLE status
                ENCODING UTF-8)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${status}")
endif()
# roff: backslashes doubled, and no line may begin with a control character.
function(roff_escape var)
  string(REPLACE "\\" "\\e" text "${${var}}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
roff_escape(help)
string(TOUPPER "${NAME}" upper)
set(page ".TH ${upper} 1 \"\" \"remotesql ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${SUMMARY}\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${help}.fi\n")
# Examples, written by hand beside the help (dist/man/NAME.examples), escaped the same way.
if(EXAMPLES AND EXISTS "${EXAMPLES}")
  file(READ "${EXAMPLES}" examples ENCODING UTF-8)
  roff_escape(examples)
  string(APPEND page ".SH EXAMPLES\n.nf\n${examples}.fi\n")
endif()
if(SEE_ALSO)
  string(APPEND page ".SH SEE ALSO\n${SEE_ALSO}\n")
endif()
file(WRITE ${OUTPUT} "${page}")
