pkg_check_modules(XCB_BENCH REQUIRED IMPORTED_TARGET xcb)
# The engine calls back into the display core: name the display core once more after it.
target_link_libraries(${name} PRIVATE tvmxc_dix tvmxc_engine tvmxc_dix PkgConfig::XCB_BENCH)
