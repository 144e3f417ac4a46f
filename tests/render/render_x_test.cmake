pkg_check_modules(TVMXC_XCB_RENDER REQUIRED IMPORTED_TARGET xcb-render x11 xfixes)
target_link_libraries(${exe} PRIVATE tvmxc_dialogs PkgConfig::TVMXC_XCB_RENDER)
