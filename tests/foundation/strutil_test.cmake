# Case folding of ASCII alone in every locale.
tvmxc_locale_matrix("Strutil.CaseInsensitiveComparisons")
