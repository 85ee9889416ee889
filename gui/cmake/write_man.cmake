# Writes the graphical program's manual page: the output of the page writer into OUTPUT.
# cmake -DPROGRAM=<corvexia-gui-man> -DOUTPUT=<file> -P write_man.cmake
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
execute_process(COMMAND ${PROGRAM} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()
