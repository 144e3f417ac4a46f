# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
# The reconnection state stands in for the engine's: the test's own definition comes first and wins.
target_link_options(${exe} PRIVATE -Wl,--allow-multiple-definition)
