
# Case folding of ASCII alone in every locale.
include(${CMAKE_SOURCE_DIR}/tests/localematrix.cmake)
tvmxc_locale_matrix("Strutil.CaseInsensitiveComparisons")
