target_link_libraries(${exe} PRIVATE tvmxc_engine tvmxc_dix)
