# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
# Recording fakes of session control's connection-manager calls stand in for the real ones:
# the test's own definitions come first and win.
target_link_options(${exe} PRIVATE -Wl,--allow-multiple-definition)
