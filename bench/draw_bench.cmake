pkg_check_modules(XCB_BENCH REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(${name} PRIVATE tvmxc_dialogs PkgConfig::XCB_BENCH)
