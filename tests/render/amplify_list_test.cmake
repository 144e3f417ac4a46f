target_link_libraries(${exe} PRIVATE tvmxc_src)
