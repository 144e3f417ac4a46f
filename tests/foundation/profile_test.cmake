
# Names folded alike in every locale.
include(${CMAKE_SOURCE_DIR}/tests/localematrix.cmake)
tvmxc_locale_matrix("Profile.NamesFoldAsciiAlone")
