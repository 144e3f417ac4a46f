add_dependencies(t_e2e_program_test tvmxc)
target_link_libraries(t_e2e_program_test PRIVATE tvmxc_foundation)
# The program's toolkit keeps fontconfig's caches until exit.
set(test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/lsan.supp")
# The program started as two unprivileged accounts in a row in one private /tmp: each gets
# past the set-up of its folders to the version line (a row of the environment matrix).
add_test(NAME Program.StartsPastItsFolders@two-accounts
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/accounts.sh sh -c
    "out=$(\"$0\" --version 2>&1); echo \"$out\"; case \"$out\" in *Failed*) exit 1;; *Revision*) exit 0;; esac; exit 1"
    $<TARGET_FILE:tvmxc>)
set_tests_properties(Program.StartsPastItsFolders@two-accounts PROPERTIES LABELS envmatrix TIMEOUT 120)
