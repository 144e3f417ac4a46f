# The real message boxes answer the run's questions.
target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# The toolkit's font caches live until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp")

# The start-up boxes' catalogue in every locale.
tvmxc_locale_matrix("Dispatch.StartupBoxesComeFromTheInstallationsCatalogue")
