pkg_check_modules(TVMXC_XEXT REQUIRED IMPORTED_TARGET x11 xext)
target_link_libraries(${exe} PRIVATE tvmxc_dialogs PkgConfig::TVMXC_XEXT)
