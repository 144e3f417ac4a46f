# Runs the simulated connection server through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(${name} PRIVATE tvmxc_dialogs tvmxc_harness OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(${name} PRIVATE TVMXC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
