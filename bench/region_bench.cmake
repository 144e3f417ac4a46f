# pixman is the anchor here only; the product never links it.
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
target_link_libraries(${name} PRIVATE tvmxc_mi PkgConfig::PIXMAN)
