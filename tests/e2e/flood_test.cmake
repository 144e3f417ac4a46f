add_dependencies(t_e2e_flood_test tvmxc)
target_sources(t_e2e_flood_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# Two tests of nine rows each, on two workers (each its own X server, openbox and program). On
# fewer than four cores they run alone: a flood, its program, two X servers and the window
# manager take both cores, and other tests beside them would be measured too.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    PROCESSORS 2 TIMEOUT 600)
if(TVMXC_TEST_CORES LESS 4)
  list(APPEND test_properties RUN_SERIAL TRUE)
endif()
