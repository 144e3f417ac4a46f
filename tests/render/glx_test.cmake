target_link_libraries(${exe} PRIVATE tvmxc_dialogs)

# GLX version caps read the same under a decimal comma.
include(${CMAKE_SOURCE_DIR}/tests/localematrix.cmake)
tvmxc_locale_matrix("Glx.ReplyEdits")
