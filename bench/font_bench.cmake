pkg_check_modules(XCB_FONT_BENCH REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(${name} PRIVATE tvmxc_extensions PkgConfig::XCB_FONT_BENCH z)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
