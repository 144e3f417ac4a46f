target_link_libraries(${exe} PRIVATE tvmxc_session)
target_link_options(${exe} PRIVATE -Wl,--wrap=connect,--wrap=getaddrinfo)
