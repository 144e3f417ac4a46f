add_dependencies(t_e2e_wan_test tvmxc)
target_sources(t_e2e_wan_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faultrun.cpp)
# Label wan (scripts/test runs every label). Its rows run on four workers at once (each its own
# X server, openbox and program; one per core when fewer).
set(test_properties LABELS wan ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    PROCESSORS 4 TIMEOUT 600)
