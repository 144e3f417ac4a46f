# The handshake test checks the cipher selector that the handshake writes.
target_link_libraries(${exe} PRIVATE tvmxc_session)
