# The harness's own checks run an X server at most (never the program, openbox or the simulated
# servers), and the bounded command only waits out its bound: one of ctest's slots.
list(APPEND test_properties PROCESSORS 1)
