# What `cmake --install` puts where, and the packages cpack makes of it: on
# Linux a .deb and a .tar.gz, for Windows a .zip.

set(CPACK_PACKAGE_NAME kavrin)
set(CPACK_PACKAGE_VENDOR "the kavrin authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove file trees, read-only or not, or set their read-only attribute")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Packages are made by cpack in the build tree; nothing of the source tree.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  # One flat folder: kavrin.exe, its manual as text, the licence.
  find_program(KAVRIN_GROFF groff REQUIRED)
  set(manual_text ${PROJECT_BINARY_DIR}/kavrin.txt)
  add_custom_command(OUTPUT ${manual_text}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${KAVRIN_GROFF} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/kavrin.1
            -DOUTPUT=${manual_text} -P ${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/kavrin.1 ${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake
    COMMENT "Rendering the manual as text for Windows")
  add_custom_target(manual_text ALL DEPENDS ${manual_text})
  install(TARGETS kavrin RUNTIME DESTINATION .)
  install(FILES ${manual_text} DESTINATION .)
  # The licence with CR LF line ends too.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REPLACE "\n" "\r\n" licence "${licence}")
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${licence}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS kavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page compressed as Debian wants it: best compression, no name or
# time stamp inside, so that every build gives the same bytes.
find_program(KAVRIN_GZIP gzip REQUIRED)
set(manual_gz ${PROJECT_BINARY_DIR}/kavrin.1.gz)
add_custom_command(OUTPUT ${manual_gz}
  COMMAND ${KAVRIN_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/kavrin.1 > ${manual_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/kavrin.1
  VERBATIM)
add_custom_target(manual_page ALL DEPENDS ${manual_gz})
install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's own files in the documentation folder, in the .deb only.
set(debian_doc ${PROJECT_BINARY_DIR}/debian-doc)
set(debian_changelog ${debian_doc}/share/doc/kavrin/changelog.gz)
add_custom_command(OUTPUT ${debian_changelog} ${debian_doc}/share/doc/kavrin/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${debian_doc}/share/doc/kavrin
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/copyright ${debian_doc}/share/doc/kavrin/copyright
  COMMAND ${KAVRIN_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${debian_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(debian_doc ALL DEPENDS ${debian_changelog})
set(CPACK_KAVRIN_DEBIAN_DOC ${debian_doc})

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_config.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(KAVRIN_PACKAGE_MAINTAINER "the kavrin authors <kavrin@example.org>" CACHE STRING
    "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KAVRIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kavrin removes files and whole directory trees with -r, including read-only
directories that rm -rf gives up on (module caches, read-only checkouts), or
sets or clears the read-only attribute of everything in them. It is an
MS-DOS tool at heart: it prints DOS paths and reads names from the command
line or a names file.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
