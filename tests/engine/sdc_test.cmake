
# The statistics' numbers in every locale.
include(${CMAKE_SOURCE_DIR}/tests/localematrix.cmake)
tvmxc_locale_matrix("SdcStatistics.*")
