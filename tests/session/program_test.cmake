# The real message boxes answer the run's questions.
target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
