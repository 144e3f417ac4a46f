# The Kerberos row's realm listens on the fixed loopback port the other realm tests use.
set(test_properties RESOURCE_LOCK kdc_port)
# The cluster file's rewrite counts its searches of a line for a node's text.
target_link_options(${exe} PRIVATE -Wl,--wrap=strstr)
