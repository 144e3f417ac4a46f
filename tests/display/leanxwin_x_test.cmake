target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# Local displays of other depths: the same tests at 16, 30 and 8 bits.
foreach(depth 16 30 8)
  tvmxc_envmatrix(depth${depth} "Depth32Window.*" TVMXC_TEST_DEPTH=${depth})
endforeach()
