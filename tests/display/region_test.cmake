# pixman is the reference in this test only; the product never links it.
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
target_link_libraries(${exe} PRIVATE tvmxc_mi PkgConfig::PIXMAN)
