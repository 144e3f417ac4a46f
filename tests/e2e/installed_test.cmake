add_dependencies(t_e2e_installed_test tvmxc tvmxc_catalogues tvmxc_manpage)
target_link_libraries(t_e2e_installed_test PRIVATE tvmxc_dialogs)
target_compile_definitions(t_e2e_installed_test PRIVATE TVMXC_CMAKE="${CMAKE_COMMAND}")
# The toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
