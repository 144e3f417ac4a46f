pkg_check_modules(XCB_INPUT_BENCH REQUIRED IMPORTED_TARGET xcb xcb-xtest)
target_link_libraries(${name} PRIVATE tvmxc_dix PkgConfig::XCB_INPUT_BENCH)
