
# Translated formats, date names and end codes in every locale.
include(${CMAKE_SOURCE_DIR}/tests/localematrix.cmake)
tvmxc_locale_matrix("Messages.*")
