# The Kerberos row's realm listens on the fixed loopback port the other realm tests use.
set(test_properties RESOURCE_LOCK kdc_port)
