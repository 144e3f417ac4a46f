# GLib's GKeyFile is the anchor here only; the INI library does not use GLib.
pkg_check_modules(GLIB2_BENCH REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(${name} PRIVATE tvmxc_foundation PkgConfig::GLIB2_BENCH)
