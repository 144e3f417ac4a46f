target_link_libraries(${name} PRIVATE tvmxc_dialogs)
target_compile_definitions(${name} PRIVATE TVMXC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The connection-manager calls go to this program's own simulated manager: its definitions
# come first and win.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
