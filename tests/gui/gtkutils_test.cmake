# One file-name rule in every locale.
tvmxc_locale_matrix("GuiCheckFilename.*")
