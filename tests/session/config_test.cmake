# The directory tests once more as two unprivileged accounts in a row in one private /tmp
# (CI runs as root, which hides another account's folders).
add_test(NAME Directories.TwoAccountsInARow
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/accounts.sh $<TARGET_FILE:${exe}>
    --gtest_filter=Directories.InitMakesTheTreeWithItsModes:Directories.HomeThatCannotHoldTheFoldersIsTold:Directories.RealTempRootTakesThisAccount)
set_tests_properties(Directories.TwoAccountsInARow PROPERTIES LABELS session TIMEOUT 120)
