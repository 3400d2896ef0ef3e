# The Debian package (./scripts/package-deb runs CPack's DEB generator):
# everything the install rules install, under /usr, with the licences in
# share/doc/sealwire/copyright, dependencies found by dpkg-shlibdeps and the
# debug information in a separate -dbgsym package.

# The copyright file in Debian's format, from LICENSE (the first line is the
# licence's name, the second blank, the third the copyright line).
function(sealwire_debian_text text out)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _copyright_line REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" SEALWIRE_COPYRIGHT "${_copyright_line}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" _license "${_license}")
sealwire_debian_text("${_license}" SEALWIRE_LICENSE_TEXT)

# CLI11 is compiled into the command: its licence asks for its notice in
# binary distributions. Taken from the copyright file of Debian's package.
set(_cli11_copyright_file /usr/share/doc/libcli11-dev/copyright)
set(SEALWIRE_CLI11_COPYRIGHT "the CLI11 authors")
set(SEALWIRE_CLI11_LICENSE_TEXT " See the licence of CLI11.")
if(EXISTS ${_cli11_copyright_file})
  file(READ ${_cli11_copyright_file} _cli11)
  if(_cli11 MATCHES "Files: \\*\nCopyright: ([^\n]*)")
    set(SEALWIRE_CLI11_COPYRIGHT "${CMAKE_MATCH_1}")
  endif()
  if(_cli11 MATCHES "\nLicense: BSD-3-clause\n(( [^\n]*\n?)+)")
    string(REGEX REPLACE "[ \t]+\n" "\n" _text "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "\n$" "" SEALWIRE_CLI11_LICENSE_TEXT "${_text}")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
  ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealwire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "secure request/response exchanges and buffer cryptography over OpenSSL")
set(CPACK_PACKAGE_DESCRIPTION "A C library (libsealwire.so.1) with Base64 and MD5, DES and AES,
RSA with PEM keys, TLS over caller-held sockets, a framed packet format and
a one-shot request/response exchange over TCP with time-outs; its header,
pkg-config and CMake files; and the sealwire command, with a reference
device server, manual pages, bash completion and a Wireshark dissector.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the sealwire developers <sealwire@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # sealwire_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
