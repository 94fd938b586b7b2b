# `cpack` in a build folder: on Linux a Debian package (the binary in /opt/quenlith/, the systemd
# unit, a short README, a script that creates the service's account; installing it starts nothing), for Windows a zip with quenlith.exe and the
# README's Windows section.
set(CPACK_PACKAGE_NAME quenlith-service)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR "Quenlith Service developers")
set(CPACK_PACKAGE_CONTACT "Quenlith Service developers <maintainers@quenlith.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OpenID Connect login for RADIUS servers")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
# cpack installs what is built without building everything first (the tests among it): `make
# package` and the package test build the targets they need beforehand.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quenlith-${CPACK_PACKAGE_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # The README's section "## Windows", up to the next section of the same level.
  file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "\n## Windows\n" start)
  string(SUBSTRING "${readme}" ${start} -1 windows_section)
  string(SUBSTRING "${windows_section}" 1 -1 windows_section)
  string(FIND "${windows_section}" "\n## " end)
  if(end GREATER 0)
    string(SUBSTRING "${windows_section}" 0 ${end} windows_section)
    string(APPEND windows_section "\n")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/README.md "# Quenlith Service\n\n${windows_section}")
  install(TARGETS quenlith RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.md DESTINATION .)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script creates the service's account with adduser; shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; the synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_PACKAGE_DESCRIPTION
    "Runs the OAuth 2.0 authorization code flow with PKCE for a caller that cannot\nshow a web page, such as a RADIUS server, and tells it whether the user signed\nin. Installed to /opt/quenlith/ with a systemd unit that runs it under an account\nof its own (quenlith), neither enabled nor started on installation.")

# The unit that -install would write for /opt/quenlith/quenlith, from the same code.
add_executable(quenlith_systemd_unit ${packaging}/systemd_unit_tool.cpp)
target_link_libraries(quenlith_systemd_unit PRIVATE quenlith_service)
set(unit ${PROJECT_BINARY_DIR}/packaging/quenlith-service.service)
add_custom_command(OUTPUT ${unit}
                   COMMAND quenlith_systemd_unit /opt/quenlith/quenlith > ${unit}
                   DEPENDS quenlith_systemd_unit VERBATIM)
configure_file(${packaging}/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${changelog}
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_files ALL DEPENDS ${unit} ${changelog})

set(doc usr/share/doc/${CPACK_PACKAGE_NAME})
install(TARGETS quenlith RUNTIME DESTINATION opt/quenlith)
install(FILES ${unit} DESTINATION lib/systemd/system)
install(FILES ${packaging}/README ${packaging}/copyright ${changelog} DESTINATION ${doc})
install(FILES ${packaging}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${CPACK_PACKAGE_NAME})
include(CPack)
