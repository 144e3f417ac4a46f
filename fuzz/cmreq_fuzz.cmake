target_link_libraries(${exe} PRIVATE tvmxc_session ssl crypto)
target_link_options(${exe} PRIVATE -Wl,--wrap=connect,--wrap=getaddrinfo)
