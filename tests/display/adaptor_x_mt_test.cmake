target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# openbox takes its time to frame under load: run it alone. The main window's rows run the
# toolkit: a GTK critical fails them, and its font caches live until exit.
set(test_properties RUN_SERIAL TRUE ENVIRONMENT_MODIFICATION "G_DEBUG=set:fatal-criticals"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp")
# Local displays of other depths: the same tests at 16, 30 and 8 bits.
foreach(depth 16 30 8)
  tvmxc_envmatrix(depth${depth} "*ScrollBars*:NoManager.BarsInTheHostsColours" TVMXC_TEST_DEPTH=${depth})
endforeach()
