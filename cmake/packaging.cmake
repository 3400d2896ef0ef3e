# Installation: the library with its SONAME links, the header, its manual
# page sealwire(3), a CMake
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

install(TARGETS sealwire EXPORT sealwireTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/sealwire.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/sealwire.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(EXPORT sealwireTargets NAMESPACE sealwire:: FILE sealwireTargets.cmake
  DESTINATION ${SEALWIRE_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sealwireConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sealwireConfig.cmake INSTALL_DESTINATION ${SEALWIRE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sealwireConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sealwireConfig.cmake
  ${PROJECT_BINARY_DIR}/sealwireConfigVersion.cmake DESTINATION ${SEALWIRE_CMAKE_DIR})

# The prefix as seen from the .pc file's own folder.
file(RELATIVE_PATH SEALWIRE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" SEALWIRE_PC_TO_PREFIX "${SEALWIRE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sealwire.pc.in ${PROJECT_BINARY_DIR}/sealwire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sealwire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
endif()
