target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
target_link_options(${exe} PRIVATE -Wl,--wrap=inflate,--wrap=tjDecompress2)
