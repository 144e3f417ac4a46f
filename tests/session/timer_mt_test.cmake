# The GUI's main context is GLib's: its own locking is invisible to ThreadSanitizer.
set(test_properties ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/session/timer_mt_test.supp")
