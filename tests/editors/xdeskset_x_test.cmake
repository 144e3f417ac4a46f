# The toolkit's font caches live until exit. Its records come from malloc, so that the
# sanitizer sees a widget used after its window was destroyed.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp"
    ENVIRONMENT_MODIFICATION "G_SLICE=set:always-malloc")

# One host-name rule in every locale.
tvmxc_locale_matrix("Xdeskset.FontServerDialogTable")
