# The TLS libraries are loaded at run time and not instrumented; what they do inside is not
# judged here, only the connection manager's own locking around them.
set(test_properties ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/session/connmgr_mt_test.supp")
