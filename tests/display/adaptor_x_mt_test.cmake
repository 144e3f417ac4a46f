target_link_libraries(${exe} PRIVATE tvmxc_dialogs)
# openbox takes its time to frame under load: run it alone.
set(test_properties RUN_SERIAL TRUE)
