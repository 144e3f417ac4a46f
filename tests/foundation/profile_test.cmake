# Names folded alike in every locale.
tvmxc_locale_matrix("Profile.NamesFoldAsciiAlone")
