# Writes the manual page and the completion scripts of the built program into OUTPUT_DIR.
# cmake -DPROGRAM=<corvexia> -DOUTPUT_DIR=<folder> -P write_docs.cmake
file(MAKE_DIRECTORY ${OUTPUT_DIR})
function(write_output file)
  execute_process(COMMAND ${PROGRAM} ${ARGN} OUTPUT_FILE ${OUTPUT_DIR}/${file} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed: ${result}")
  endif()
endfunction()
write_output(corvexia.1 man)
write_output(corvexia.bash completions bash)
write_output(_corvexia completions zsh)
write_output(corvexia.fish completions fish)
