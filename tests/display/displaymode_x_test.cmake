target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# openbox takes its time to frame under load: run it alone.
set(test_properties RUN_SERIAL TRUE)
# Local displays of other depths: the same tests at 16, 30 and 8 bits.
foreach(depth 16 30 8)
  tvmxc_envmatrix(depth${depth} "DisplayMode.TopLevelsFollowTheMode" TVMXC_TEST_DEPTH=${depth})
endforeach()
