# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE, set in
# cmake/packaging.cmake), with CPACK_GENERATOR naming that one generator.
#
# The archives (TGZ, ZIP) hold the install component "archive" alone: its rules
# put the executable, README.md, LICENSE and the third-party notices into the
# one folder the archive unpacks to, so the archive adds no folder of its own
# and no install prefix. The Debian package keeps the whole install layout
# under /usr.
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VINTREL_ARCHIVE_PROJECT}")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_VINTREL_ARCHIVE_NAME}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
