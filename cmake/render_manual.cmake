# Renders the manual page as plain text for the Windows package: groff's
# terminal output with its overstrikes (bold, underline) taken out, and CR LF
# line ends, so that Notepad shows it as it should.
#   cmake -DGROFF=... -DSOURCE=doc/kavrin.1 -DOUTPUT=kavrin.txt -P render_manual.cmake
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-c -rLL=78n -rHY=0 ${SOURCE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "groff could not render ${SOURCE} (${status}): ${warnings}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
