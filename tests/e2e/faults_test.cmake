add_dependencies(t_e2e_faults_test tvmxc)
target_sources(t_e2e_faults_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# The sweeps run their cuts on four workers at once (each its own X server, openbox and program;
# one per core when fewer): every slot ctest has, and a time limit that holds on the fewest
# cores a run may be pinned to (4800 s on one core; the cores are counted when the test runs,
# not when the build is configured). The every-offset sweep is four tests of about 50 runs
# of the sanitizer build each (k mod 4); the sweep after the readiness declaration is one test.
set(faults_timeout 4800)
# The program's toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    PROCESSORS 4 TIMEOUT ${faults_timeout})
