target_link_libraries(${exe} PRIVATE tvmxc_dialogs)

# GLX version caps read the same under a decimal comma.
tvmxc_locale_matrix("Glx.ReplyEdits")
