target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
pkg_check_modules(XCB_XFIXES_TEST REQUIRED IMPORTED_TARGET xcb-xfixes)
target_link_libraries(${exe} PRIVATE PkgConfig::XCB_XFIXES_TEST)
