# Install layout and the Debian package (cpack -G DEB).
#   /usr/bin/vintrel
#   /usr/share/vintrel/{static,templates,README.md}   resource directory
#   /usr/share/doc/vintrel/copyright                  the licence
#   /usr/share/doc/vintrel/THIRD-PARTY-NOTICES.txt    the licences of the code it includes

# The third-party notices: the libraries built into or linked with the
# executable, and the npm packages bundled into the page.
# The Windows build names the versions of the libraries it compiled from
# source (see scripts/windows-deps.sh).
set(VINTREL_NOTICES_ARGS)
set(VINTREL_NOTICES_DEPENDS)
if(WIN32)
  set(VINTREL_NOTICES_ARGS windows ${VINTREL_WINDOWS_PREFIX}/source-versions.txt)
  if(EXISTS ${VINTREL_WINDOWS_PREFIX}/source-versions.txt)
    set(VINTREL_NOTICES_DEPENDS ${VINTREL_WINDOWS_PREFIX}/source-versions.txt)
  endif()
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/third-party-notices.sh ${VINTREL_BUILD_RESOURCE_DIR}/static/licenses.txt
          ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt ${VINTREL_NOTICES_ARGS}
  DEPENDS ${VINTREL_BUILD_RESOURCE_DIR}/static/licenses.txt ${CMAKE_SOURCE_DIR}/scripts/third-party-notices.sh
          ${VINTREL_NOTICES_DEPENDS}
  COMMENT "Collecting the third-party notices"
  VERBATIM)
add_custom_target(vintrel_notices ALL DEPENDS ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)

install(TARGETS vintrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${VINTREL_BUILD_RESOURCE_DIR}/static ${VINTREL_BUILD_RESOURCE_DIR}/templates DESTINATION ${CMAKE_INSTALL_DATADIR}/vintrel
        PATTERN "*.map" EXCLUDE)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/vintrel)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vintrel RENAME copyright)
install(FILES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vintrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vintrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Vintrel authors <vintrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local web application that turns plain-language requests into small Python applications")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vintrel_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Shared libraries are found by dpkg-shlibdeps; Python with venv is run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-venv")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-pip")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}.
 Vintrel serves one browser page on the loopback interface. It asks a model
 service that speaks the Chat Completions protocol for a project's files,
 installs their requirements into the project's own virtual environment, runs
 the program with its output streamed live and builds one-file executables.
 Each user's data lives in ~/.local/share/vintrel.")
set(CPACK_STRIP_FILES OFF)  # the build strips the executable itself (VINTREL_SPLIT_DEBUG)
include(CPack)
