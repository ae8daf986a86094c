# cmake -DPROGRAM=... -DSHELL=bash|zsh|fish -DOUTPUT=... -P completion.cmake
# Writes the completion script that the program prints for the shell.
execute_process(COMMAND ${PROGRAM} completion ${SHELL} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL} failed: ${status}")
endif()
