# Starts the real program and the simulated servers through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  pkg_check_modules(XCB_WHOLESYS_BENCH REQUIRED IMPORTED_TARGET xcb xcb-render)
  target_link_libraries(${name} PRIVATE tvmxc_harness PkgConfig::XCB_WHOLESYS_BENCH z)
  add_dependencies(${name} tvmxc)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
