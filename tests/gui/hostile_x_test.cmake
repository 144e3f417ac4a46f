# The test makes its certificates with the TLS library itself.
find_package(OpenSSL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenSSL::Crypto)
# The toolkit's font caches live until exit. The table opens every window on every hostile value:
# about a minute and a half on a quiet machine under the sanitizers, more than ctest's five
# minutes on a loaded two-core one.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp" TIMEOUT 900)
target_link_libraries(${exe} PRIVATE tvmxc_editors)
# Every window again with a large theme font, on two small screens (label bigfont).
foreach(screen 1024x768 800x600)
  tvmxc_envmatrix(bigfont-${screen} "HostileValues.EveryWindowFitsAndShowsNumbersUnsigned" LABEL bigfont
    TVMXC_TEST_SCREEN=${screen} GTK2_RC_FILES=${CMAKE_CURRENT_SOURCE_DIR}/gui/bigfont.gtkrc)
endforeach()
