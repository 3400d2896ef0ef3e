# The Debian packages (./scripts/package-deb runs CPack's DEB generator),
# split as Debian splits a library, one CPack component each:
#   libsealwire1     lib   the shared object (Multi-Arch: same), its symbols
#                          file, shlibs and ldconfig trigger
#   libsealwire-dev  dev   header, .so link, pkg-config and CMake files,
#                          sealwire(3) with one link an export
#   sealwire         tool  the command, sealwire(1), sealwire-wireshark(7),
#                          bash completion and the Wireshark dissector
# Each has its copyright file and changelog; dependencies come from
# dpkg-shlibdeps, the debug information goes into -dbgsym packages.

set(SEALWIRE_DEBIAN_MAINTAINER "sealwire developers <maintainers@sealwire.org>" CACHE STRING
  "Maintainer field of the Debian packages")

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

# The changelog's newest entry is this version (a native package: changelog.gz).
set(_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog})
file(STRINGS ${_changelog} _top LIMIT_COUNT 1)
if(NOT _top MATCHES "^sealwire \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${_top}': add an entry for "
    "${PROJECT_VERSION}")
endif()
set(SEALWIRE_DEBIAN_LIB_PACKAGE libsealwire${PROJECT_VERSION_MAJOR})
if(SEALWIRE_DEBIAN_LAYOUT)
  set(_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
    COMMAND ${SEALWIRE_GZIP} -9nc ${_changelog} > ${_changelog_gz}
    DEPENDS ${_changelog} VERBATIM)
  add_custom_target(sealwire_debian_changelog ALL DEPENDS ${_changelog_gz})
  foreach(_pair "lib;${SEALWIRE_DEBIAN_LIB_PACKAGE}" "dev;libsealwire-dev" "tool;sealwire")
    list(GET _pair 0 _component)
    list(GET _pair 1 _package)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${_changelog_gz}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  endforeach()
else()
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT lib)
endif()

# The symbols file: every export with the version that brought it; those of
# the 1.0.0 ABI baseline came with 1.0.0, the others with this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/abi/libsealwire.so.1.abi _baseline REGEX "<elf-symbol name='")
set(_symbols "libsealwire.so.${PROJECT_VERSION_MAJOR} ${SEALWIRE_DEBIAN_LIB_PACKAGE} #MINVER#\n")
string(APPEND _symbols "* Build-Depends-Package: libsealwire-dev\n")
string(APPEND _symbols " SEALWIRE_1@SEALWIRE_1 1.0.0\n")
foreach(_name ${SEALWIRE_EXPORTS})
  set(_since ${PROJECT_VERSION})
  if(_baseline MATCHES "<elf-symbol name='${_name}'")
    set(_since 1.0.0)
  endif()
  string(APPEND _symbols " ${_name}@SEALWIRE_1 ${_since}\n")
endforeach()
set(_control ${PROJECT_BINARY_DIR}/debian/control-lib)
file(MAKE_DIRECTORY ${_control})
file(CONFIGURE OUTPUT ${_control}/symbols CONTENT "${_symbols}")
# ldconfig runs through dpkg's trigger, not maintainer scripts.
file(CONFIGURE OUTPUT ${_control}/triggers CONTENT "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealwire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SEALWIRE_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SEALWIRE_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # for the packages with a shared object: lib
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${SEALWIRE_DEBIAN_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA "${_control}/symbols;${_control}/triggers")
set(CPACK_DEBIAN_LIB_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "secure request/response exchanges and buffer cryptography (library)
A C library over OpenSSL with Base64 and MD5, DES and AES, RSA with PEM
keys, TLS over caller-held sockets, a framed packet format and a one-shot
request/response exchange over TCP with time-outs.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsealwire-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${SEALWIRE_DEBIAN_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "secure request/response exchanges and buffer cryptography (development files)
A C library over OpenSSL with Base64 and MD5, DES and AES, RSA with PEM
keys, TLS over caller-held sockets, a framed packet format and a one-shot
request/response exchange over TCP with time-outs.
.
This package holds the header, the pkg-config and CMake files and the
manual page sealwire(3), which each exported function's name also opens.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME sealwire)
# dpkg-shlibdeps finds libsealwire.so.1 in the build tree, but no package
# for it yet: the dependency on the library's package is stated here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${SEALWIRE_DEBIAN_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command for sealwire exchanges, a reference device server and a dissector
The sealwire command runs request/response exchanges (plain, AES or TLS),
serves as a reference device, builds and takes apart packets, makes
certificates and pins, and runs the library's ciphers and codecs.
.
The package also holds bash completion and a Wireshark dissector of the
packet format, which Wireshark loads for every user.")

# What CPack leaves undone (Multi-Arch, ldconfig, the -dbgsym packages),
# done once the packages are written.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-finish.cmake)
set(CPACK_SEALWIRE_MULTIARCH_SAME "${SEALWIRE_DEBIAN_LIB_PACKAGE};libsealwire-dev")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
