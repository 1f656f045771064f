# Upgrades over an earlier version's journal, against a CUPS server of the
# suite's own that keeps no job history (PreserveJobHistory No), so that a job
# printed while the program was down has left the spooler's list.
find_package(SQLite3 REQUIRED)
mirevale_add_suite(NAME faults_upgrade_tests LABELS faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_trials_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trial.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../faults_tools/spooler.cpp
  LIBS mirevale_faults_support SQLite::SQLite3
  ENV MIREVALE_CUPS_SERVER_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/cups-server.sh
      "MIREVALE_CUPSD_CONF=PreserveJobHistory No")
target_compile_definitions(faults_upgrade_tests PRIVATE
  MIREVALE_FAULT_POLLER="$<TARGET_FILE:mirevale_fault_poller>")
add_dependencies(faults_upgrade_tests mirevale_fault_poller)
set_tests_properties(faults_upgrade_tests PROPERTIES TIMEOUT 300)
