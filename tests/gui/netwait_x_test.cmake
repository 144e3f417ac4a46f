# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp")
target_link_libraries(${exe} PRIVATE tvmxc_editors)
pkg_check_modules(TVMXC_NETWAIT_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(${exe} PRIVATE PkgConfig::TVMXC_NETWAIT_X11)
