add_dependencies(t_e2e_keyboard_test tvmxc)
# The program's toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
