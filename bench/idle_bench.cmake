# Starts the real program and the simulated servers through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  pkg_check_modules(XCB_IDLE_BENCH REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(${name} PRIVATE tvmxc_harness PkgConfig::XCB_IDLE_BENCH)
  # the toolkit anchor is a program of its own, started by the bench
  pkg_check_modules(GTK_IDLE_ANCHOR REQUIRED IMPORTED_TARGET gtk+-2.0)
  add_executable(idle_bench_gtk_anchor ${CMAKE_CURRENT_SOURCE_DIR}/idle_bench_gtk_anchor.cpp)
  target_link_libraries(idle_bench_gtk_anchor PRIVATE PkgConfig::GTK_IDLE_ANCHOR)
  target_compile_definitions(${name} PRIVATE GTK_ANCHOR="$<TARGET_FILE:idle_bench_gtk_anchor>")
  add_dependencies(${name} tvmxc idle_bench_gtk_anchor)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
