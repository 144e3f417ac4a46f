# The throw-away realm's KDC listens on a fixed loopback port: one test at a time.
set(test_properties RESOURCE_LOCK kdc_port)
