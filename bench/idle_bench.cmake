# Starts the real program and the simulated servers through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  pkg_check_modules(XCB_IDLE_BENCH REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(${name} PRIVATE tvmxc_harness PkgConfig::XCB_IDLE_BENCH)
  add_dependencies(${name} tvmxc)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
