# tvmxc_locale_matrix(FILTER): the program's tests matching the GoogleTest FILTER run again in the
# C locale and in two German ones, decimal comma, UTF-8 and Latin-1 ("<name>@de_DE.ISO-8859-1"),
# each taken from the environment before the tests as the toolkit's start does. scripts/check-locale
# reads these filters.
macro(tvmxc_locale_matrix filter)
  foreach(tvmxc_locale C de_DE.UTF-8 de_DE.ISO-8859-1)
    tvmxc_envmatrix(${tvmxc_locale} "${filter}" TVMXC_TEST_SETLOCALE=1 LC_ALL=${tvmxc_locale} LANG=${tvmxc_locale}
                    LANGUAGE=)
  endforeach()
endmacro()
