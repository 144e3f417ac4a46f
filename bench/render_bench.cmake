pkg_check_modules(XCB_RENDER_BENCH REQUIRED IMPORTED_TARGET xcb xcb-render)
target_link_libraries(${name} PRIVATE tvmxc_dialogs PkgConfig::XCB_RENDER_BENCH)
