target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# Local displays of other depths: the same tests at 16 and 8 bits (the engine refuses a 30-bit
# display: EngineLocalX.DisplayOfThirtyBitsRefusedNamingItsDepth).
foreach(depth 16 8)
  tvmxc_envmatrix(depth${depth} "*Privacy.*" TVMXC_TEST_DEPTH=${depth})
endforeach()
