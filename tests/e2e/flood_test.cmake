add_dependencies(t_e2e_flood_test tvmxc)
target_sources(t_e2e_flood_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# Two tests of nine rows each, on two workers (each its own X server, openbox and program). On
# fewer than four cores they run alone: a flood, its program, two X servers and the window
# manager take both cores, and other tests beside them would be measured too. The cores are
# those ctest may use when it runs (nproc counts its affinity mask), read by the file ctest
# reads after the discovered tests.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    PROCESSORS 2 TIMEOUT 600)
set(test_run_file ${CMAKE_CURRENT_BINARY_DIR}/t_e2e_flood_test_serial.cmake)
file(WRITE ${test_run_file} "execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)\n"
  "if(NOT cores MATCHES \"^[1-9][0-9]*$\" OR cores LESS 4)\n"
  "  foreach(t IN LISTS t_e2e_flood_test_TESTS)\n"
  "    set_tests_properties(\"\${t}\" PROPERTIES RUN_SERIAL TRUE)\n"
  "  endforeach()\n"
  "endif()\n")
