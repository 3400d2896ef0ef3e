# Installation: the library with its SONAME links, the header, its manual
# page sealwire(3) (with a link for each export), a CMake
# package (find_package(sealwire) -> sealwire::sealwire) and a pkg-config
# file. Both descriptions are relocatable: they find the tree they sit in.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed files are stripped (the default build keeps debug information,
# 9.5 MB of it); the Debian package turns this off and splits the debug
# information into its -dbgsym package instead. `cmake --install --strip`
# strips whatever this says. Placed before the first install rule.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_strip_default OFF)
else()
  set(_strip_default ON)
endif()
option(SEALWIRE_INSTALL_STRIP "Strip the library and the command when installing" ${_strip_default})
if(SEALWIRE_INSTALL_STRIP AND NOT WIN32)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

set(SEALWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sealwire)

# Components, one a Debian package (cmake/debian.cmake): lib (the shared
# object), dev (what building against it takes) and tool (the command).
install(TARGETS sealwire EXPORT sealwireTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/sealwire.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT sealwireTargets NAMESPACE sealwire:: FILE sealwireTargets.cmake
  DESTINATION ${SEALWIRE_CMAKE_DIR} COMPONENT dev)

# The Debian packages' layout (./scripts/package-deb turns it on): manual
# pages gzipped, and each package's documentation folder with its copyright
# file and changelog (cmake/debian.cmake); other installs put the copyright
# file in share/doc/sealwire. `man ssl_tcp_send_msg` finds sealwire(3)
# through one link an export.
option(SEALWIRE_DEBIAN_LAYOUT "Install as the Debian packages lay files out" OFF)
find_program(SEALWIRE_GZIP gzip)
set(SEALWIRE_MAN_SUFFIX "")
if(SEALWIRE_DEBIAN_LAYOUT)
  set(SEALWIRE_MAN_SUFFIX .gz)
endif()
add_custom_target(sealwire_man_pages ALL)
# sealwire_install_man(<page file> <section> <component>)
function(sealwire_install_man page section component)
  get_filename_component(_name ${page} NAME)
  if(SEALWIRE_DEBIAN_LAYOUT)
    set(_gz ${PROJECT_BINARY_DIR}/man/${_name}.gz)
    add_custom_command(OUTPUT ${_gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SEALWIRE_GZIP} -9nc ${page} > ${_gz}
      DEPENDS ${page} VERBATIM)
    string(MAKE_C_IDENTIFIER "sealwire_man_${_name}" _target)
    add_custom_target(${_target} DEPENDS ${_gz})
    add_dependencies(sealwire_man_pages ${_target})
    set(page ${_gz})
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
sealwire_install_man(${PROJECT_SOURCE_DIR}/man/sealwire.3 3 dev)
set(_links ${PROJECT_BINARY_DIR}/man/links)
file(MAKE_DIRECTORY ${_links})
foreach(_name ${SEALWIRE_EXPORTS})
  file(CREATE_LINK sealwire.3${SEALWIRE_MAN_SUFFIX} ${_links}/${_name}.3${SEALWIRE_MAN_SUFFIX} SYMBOLIC)
  install(FILES ${_links}/${_name}.3${SEALWIRE_MAN_SUFFIX} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT dev)
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sealwireConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sealwireConfig.cmake INSTALL_DESTINATION ${SEALWIRE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sealwireConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sealwireConfig.cmake
  ${PROJECT_BINARY_DIR}/sealwireConfigVersion.cmake DESTINATION ${SEALWIRE_CMAKE_DIR} COMPONENT dev)

# The prefix as seen from the .pc file's own folder.
file(RELATIVE_PATH SEALWIRE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" SEALWIRE_PC_TO_PREFIX "${SEALWIRE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sealwire.pc.in ${PROJECT_BINARY_DIR}/sealwire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sealwire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
endif()
