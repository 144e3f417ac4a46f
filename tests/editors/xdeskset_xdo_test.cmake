# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
# The sheet's keys with a large theme font on a small screen (label bigfont).
tvmxc_envmatrix(bigfont-1024x768 "XdesksetKeyboard.PagesTabApplyEscape" LABEL bigfont TVMXC_TEST_SCREEN=1024x768
  GTK2_RC_FILES=${CMAKE_CURRENT_SOURCE_DIR}/gui/bigfont.gtkrc)
