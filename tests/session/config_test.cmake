# The directory and temporary-folder tests once more as two unprivileged accounts in a row in
# one private /tmp (CI runs as root, which hides another account's folders): a row of the
# environment matrix.
add_test(NAME Directories@two-accounts
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/accounts.sh $<TARGET_FILE:${exe}>
    --gtest_filter=Directories.InitMakesTheTreeWithItsModes:Directories.HomeThatCannotHoldTheFoldersIsTold:Directories.RealTempRootTakesThisAccount)
set_tests_properties(Directories@two-accounts PROPERTIES LABELS envmatrix TIMEOUT 120)
