# Exactly-once trials: the print service in a poller process of its own that is
# killed and started again, against the stand-in ordering service and a CUPS
# server of the suite's own (frozen with SIGSTOP on cue, so the shared one is
# never touched), with a stand-in lp in front of the real one.
add_executable(mirevale_fault_poller ${CMAKE_CURRENT_LIST_DIR}/poller_main.cpp)
target_link_libraries(mirevale_fault_poller PRIVATE mirevale_jobs mirevale_warnings)

find_package(SQLite3 REQUIRED)
mirevale_add_suite(NAME faults_exactly_once_tests LABELS faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exactly_once_test.cpp ${CMAKE_CURRENT_LIST_DIR}/journal_trials_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trial.cpp ${CMAKE_CURRENT_LIST_DIR}/../faults_tools/spooler.cpp
  LIBS mirevale_faults_support SQLite::SQLite3
  ENV MIREVALE_CUPS_SERVER_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/cups-server.sh)
target_compile_definitions(faults_exactly_once_tests PRIVATE
  MIREVALE_FAULT_POLLER="$<TARGET_FILE:mirevale_fault_poller>")
add_dependencies(faults_exactly_once_tests mirevale_fault_poller)
set_tests_properties(faults_exactly_once_tests PROPERTIES TIMEOUT 1800)
