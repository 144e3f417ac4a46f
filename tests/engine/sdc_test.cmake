# The statistics' numbers in every locale.
tvmxc_locale_matrix("SdcStatistics.*")
