# Settling with the spooler: the exactly-once trials where a held job leaves a
# CUPS server that keeps no job history, the service hands each order out
# once, a late lp outlives its program, cupsd itself is killed and reuses job
# numbers, and the program finds the spooler only through client.conf. The
# suite's own CUPS server keeps no job history (PreserveJobHistory No).
mirevale_add_suite(NAME faults_settle_tests LABELS faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settle_trials_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trial.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../faults_tools/spooler.cpp
  LIBS mirevale_faults_support
  ENV MIREVALE_CUPS_SERVER_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/cups-server.sh
      "MIREVALE_CUPSD_CONF=PreserveJobHistory No")
target_compile_definitions(faults_settle_tests PRIVATE
  MIREVALE_FAULT_POLLER="$<TARGET_FILE:mirevale_fault_poller>")
add_dependencies(faults_settle_tests mirevale_fault_poller)
set_tests_properties(faults_settle_tests PROPERTIES TIMEOUT 900)
