# Runs a manual page checker (TOOL with ARGS on PAGE) and fails when it
# reports anything at all: the page must render without a single warning.
execute_process(COMMAND ${TOOL} ${ARGS} ${PAGE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${TOOL} reports on ${PAGE} (exit ${result}):\n${out}${err}")
endif()
