# The share-list export and the recent-hosts list are writers of the GUI's layers.
target_link_libraries(${exe} PRIVATE tvmxc_editors)
