# Install layout and the Debian package (cpack -G DEB).
#   /usr/bin/vintrel
#   /usr/share/vintrel/{static,templates,README.md}   resource directory
#   /usr/share/doc/vintrel/copyright                  the licence
#   /usr/share/doc/vintrel/THIRD-PARTY-NOTICES.txt    the licences of the code it includes
# The release archive (cpack -G TGZ on Linux, -G ZIP for Windows): one folder
#   vintrel-<version>-linux-x64/ or vintrel/ (Windows), holding the executable,
#   README.md, LICENSE and THIRD-PARTY-NOTICES.txt; the executable finds its
#   assets built into it. File name: that folder's name on Linux,
#   vintrel-windows-x64 for Windows.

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

# The archive's rules form the component "archive", left out of a plain
# `cmake --install` and of the Debian package (EXCLUDE_FROM_ALL); the archive
# generators install that component alone (cmake/cpack_archives.cmake).
if(WIN32)
  set(VINTREL_ARCHIVE_FOLDER vintrel)
  set(VINTREL_ARCHIVE_NAME vintrel-windows-x64)
else()
  set(VINTREL_ARCHIVE_FOLDER vintrel-${PROJECT_VERSION}-linux-x64)
  set(VINTREL_ARCHIVE_NAME ${VINTREL_ARCHIVE_FOLDER})
endif()
install(TARGETS vintrel RUNTIME DESTINATION ${VINTREL_ARCHIVE_FOLDER} COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES README.md LICENSE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${VINTREL_ARCHIVE_FOLDER}
        COMPONENT archive EXCLUDE_FROM_ALL)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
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
if(WIN32)
  # The Windows executable is handed out without its symbols (the toolchain's strip).
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_STRIP_FILES OFF)  # the build strips the executable itself (VINTREL_SPLIT_DEBUG)
endif()
# Read by cpack for each generator; the archive generators take these two.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_archives.cmake)
set(CPACK_VINTREL_ARCHIVE_PROJECT "${CMAKE_BINARY_DIR};${PROJECT_NAME};archive;/")
set(CPACK_VINTREL_ARCHIVE_NAME ${VINTREL_ARCHIVE_NAME})
include(CPack)
