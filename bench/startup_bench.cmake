# Starts the real program through the test harness (TVMXC_TESTS). The anchor is a program of its
# own, exec'd by the bench.
if(TARGET tvmxc_harness)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ANCHOR_XCB REQUIRED IMPORTED_TARGET xcb)
  add_executable(startup_bench_anchor ${CMAKE_CURRENT_SOURCE_DIR}/startup_bench_anchor.cpp)
  target_link_libraries(startup_bench_anchor PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::ANCHOR_XCB)
  target_link_libraries(${name} PRIVATE tvmxc_harness tvmxc_foundation)
  target_compile_definitions(${name} PRIVATE STARTUP_ANCHOR="$<TARGET_FILE:startup_bench_anchor>"
                                            GTK_ANCHOR="$<TARGET_FILE:gtk_anchor>")
  add_dependencies(${name} tvmxc startup_bench_anchor gtk_anchor)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
