# The engine calls back into the display core: name the display core once more after it.
target_link_libraries(${exe} PRIVATE tvmxc_engine tvmxc_dix)
