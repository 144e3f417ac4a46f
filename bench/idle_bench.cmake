# Starts the real program and the simulated servers through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  pkg_check_modules(XCB_IDLE_BENCH REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(${name} PRIVATE tvmxc_harness PkgConfig::XCB_IDLE_BENCH)
  target_compile_definitions(${name} PRIVATE GTK_ANCHOR="$<TARGET_FILE:gtk_anchor>")
  add_dependencies(${name} tvmxc gtk_anchor)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
