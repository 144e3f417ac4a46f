add_dependencies(t_e2e_faults_test tvmxc)
target_sources(t_e2e_faults_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# The program's toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
