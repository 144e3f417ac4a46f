add_dependencies(t_e2e_faults_test tvmxc)
target_sources(t_e2e_faults_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# The sweeps run their cuts on four workers at once (each its own X server, openbox and program;
# one per core when fewer): every slot ctest has, and a time limit that grows as the cores get
# fewer (4800 s on one core, 2400 s on two, 1200 s from four on). The every-offset sweep is four tests of about 50 runs
# of the sanitizer build each (k mod 4); the sweep after the readiness declaration is one test.
if(TVMXC_TEST_CORES LESS 4)
  math(EXPR faults_timeout "4800 / ${TVMXC_TEST_CORES}")
else()
  set(faults_timeout 1200)
endif()
# The program's toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    PROCESSORS 4 TIMEOUT ${faults_timeout})
