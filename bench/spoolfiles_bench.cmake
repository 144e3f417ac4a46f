target_link_libraries(${name} PRIVATE tvmxc_dialogs)
target_compile_definitions(${name} PRIVATE TVMXC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
