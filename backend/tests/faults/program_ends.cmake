# The real program ended by signals, "Quit" and a closed window while its poll
# waits on a stalled report; needs a display (xvfb-run), a session bus with a
# Secret Service, and the suite's own CUPS server.
if(TARGET mirevale-printer)
  mirevale_add_suite(NAME faults_program_ends_tests LABELS faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_ends_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trial.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../faults_tools/spooler.cpp
    LIBS mirevale_faults_support
    ENV MIREVALE_CUPS_SERVER_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/cups-server.sh)
  target_compile_definitions(faults_program_ends_tests PRIVATE
    MIREVALE_FAULT_POLLER="$<TARGET_FILE:mirevale_fault_poller>"
    MIREVALE_PROGRAM="$<TARGET_FILE:mirevale-printer>")
  add_dependencies(faults_program_ends_tests mirevale_fault_poller mirevale-printer)
  set_tests_properties(faults_program_ends_tests PROPERTIES TIMEOUT 600)
  if(MIREVALE_SANITIZE)
    # As for the start-up smoke test (tests/app): the program runs Chromium in
    # its process, so it gets the sanitizer runtime preloaded; the test binary
    # and the CUPS tools it runs do not.
    add_dependencies(faults_program_ends_tests keep_libraries_loaded)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set_property(TEST faults_program_ends_tests APPEND PROPERTY ENVIRONMENT
      "MIREVALE_PROGRAM_PRELOAD=${asan_runtime} $<TARGET_FILE:keep_libraries_loaded>")
  endif()
endif()
