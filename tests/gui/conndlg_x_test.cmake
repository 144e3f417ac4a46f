# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp")
target_link_libraries(${exe} PRIVATE tvmxc_editors)

# Names that are not UTF-8 shown and saved alike in every locale.
tvmxc_locale_matrix("ConnDlg.NotUtf8*")
