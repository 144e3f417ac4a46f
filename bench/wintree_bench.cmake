# Starts its X server through the test harness (TVMXC_TESTS).
if(TARGET tvmxc_harness)
  target_link_libraries(${name} PRIVATE tvmxc_dix tvmxc_harness)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
