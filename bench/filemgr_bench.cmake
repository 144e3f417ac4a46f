target_link_libraries(${name} PRIVATE tvmxc_editors)
