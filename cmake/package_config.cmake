# Read by cpack for each generator: Debian's copyright and changelog go into
# the .deb's documentation folder (under its prefix, /usr), and nowhere else.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT prefix)
    set(prefix /usr)
  endif()
  string(REGEX REPLACE "^/+" "" prefix "${prefix}")
  set(CPACK_INSTALLED_DIRECTORIES "${CPACK_KAVRIN_DEBIAN_DOC};${prefix}")
endif()
