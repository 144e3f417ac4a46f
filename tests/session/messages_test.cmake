# Translated formats, date names and end codes in every locale.
tvmxc_locale_matrix("Messages.*")
