# Undelivered "done" reports and a spooler outage in mid-batch. The suite stops
# and starts the shared CUPS server, so nothing else may run beside it.
mirevale_add_suite(NAME faults_reports_tests LABELS faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_faults_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spooler_outage_test.cpp
  LIBS mirevale_faults_support)
set_tests_properties(faults_reports_tests PROPERTIES RUN_SERIAL TRUE TIMEOUT 180)
