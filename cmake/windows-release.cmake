# What a Windows user takes of sealwire.dll: its version resource and linker
# map, the MSVC import library sealwire.lib (llvm-dlltool, from the
# module-definition file; the GNU one, libsealwire.dll.a, is refused by
# MSVC-style linkers under /SAFESEH), and the release zip
# dist/sealwire-<version>-<win32|win64>.zip, made by packaging/windows/make_zip.py.
enable_language(RC)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/windows)
# win32 (x86) or win64 (x64): the zip's name, the import library's machine.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(SEALWIRE_WINDOWS_ARCH win64)
  set(_dlltool_machine i386:x86-64)
else()
  set(SEALWIRE_WINDOWS_ARCH win32)
  set(_dlltool_machine i386)
endif()

# The OpenSSL linked in, as the version resource's comments, the README and
# the licence file name it; scripts/build-windows says which source it came
# from.
set(SEALWIRE_OPENSSL_SOURCE "" CACHE STRING "where the OpenSSL linked into the DLL came from")
set(SEALWIRE_OPENSSL_NAME "OpenSSL ${OPENSSL_VERSION}")
if(SEALWIRE_OPENSSL_SOURCE)
  string(APPEND SEALWIRE_OPENSSL_NAME " (${SEALWIRE_OPENSSL_SOURCE})")
endif()
# LegalCopyright: the copyright line of LICENSE, as it stands.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE SEALWIRE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE)
configure_file(${_pkg}/sealwire.rc.in ${PROJECT_BINARY_DIR}/generated/sealwire.rc @ONLY)
target_sources(sealwire PRIVATE ${PROJECT_BINARY_DIR}/generated/sealwire.rc)
set(SEALWIRE_LINKER_MAP ${CMAKE_BINARY_DIR}/bin/sealwire.map)
target_link_options(sealwire PRIVATE -Wl,-Map=${SEALWIRE_LINKER_MAP})

find_program(SEALWIRE_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
set(SEALWIRE_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/msvc/sealwire.lib)
add_custom_command(OUTPUT ${SEALWIRE_MSVC_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
  COMMAND ${SEALWIRE_DLLTOOL} -m ${_dlltool_machine} -D sealwire.dll -d ${SEALWIRE_DEF_FILE}
          -l ${SEALWIRE_MSVC_IMPORT_LIB}
  DEPENDS ${SEALWIRE_DEF_FILE}
  COMMENT "MSVC import library sealwire.lib" VERBATIM)
add_custom_target(sealwire_msvc_import_lib ALL DEPENDS ${SEALWIRE_MSVC_IMPORT_LIB})

# OpenSSL's licence text, which scripts/build-windows keeps in the OpenSSL
# prefix.
set(SEALWIRE_OPENSSL_LICENSE ${OPENSSL_ROOT_DIR}/LICENSE.txt)
# sealwire(3) as text and HTML in the zip (scripts/build-windows installs groff).
find_program(SEALWIRE_GROFF NAMES groff REQUIRED)
find_program(SEALWIRE_PACKAGE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The C# files the zip carries in dotnet/.
file(GLOB_RECURSE _dotnet_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/*)
# x86 only: sealwire_std.dll, __stdcall forwarders to sealwire.dll for VB6,
# 32-bit VBA and C#'s x86 default, and sealwire.bas, their Declare
# statements, both written from the export list and the header (x64 has one
# convention). The generator fails when an export has no known signature.
set(SEALWIRE_STDCALL_OUTPUTS "")
if(SEALWIRE_WINDOWS_ARCH STREQUAL "win32")
  set(_std ${PROJECT_BINARY_DIR}/generated/stdcall)
  set(SEALWIRE_STDCALL_DEF ${_std}/sealwire_std.def)
  set(SEALWIRE_STDCALL_BAS ${_std}/sealwire.bas)
  add_custom_command(OUTPUT ${_std}/sealwire_std.c ${SEALWIRE_STDCALL_DEF} ${SEALWIRE_STDCALL_BAS}
    COMMAND ${SEALWIRE_PACKAGE_PYTHON} ${_pkg}/stdcall_forwarders.py
      --exports ${SEALWIRE_EXPORTS_FILE} --header ${PROJECT_SOURCE_DIR}/include/sealwire.h
      --out-dir ${_std}
    DEPENDS ${_pkg}/stdcall_forwarders.py ${SEALWIRE_EXPORTS_FILE}
      ${PROJECT_SOURCE_DIR}/include/sealwire.h
    COMMENT "__stdcall forwarders and sealwire.bas" VERBATIM)
  add_library(sealwire_std SHARED ${_std}/sealwire_std.c ${SEALWIRE_STDCALL_DEF})
  target_link_libraries(sealwire_std PRIVATE sealwire)
  target_compile_options(sealwire_std PRIVATE -Wall -Wextra -Werror)
  set_target_properties(sealwire_std PROPERTIES PREFIX "" C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_link_options(sealwire_std PRIVATE -Wl,--exclude-all-symbols)
  set(SEALWIRE_STDCALL_OUTPUTS --std-dll $<TARGET_FILE:sealwire_std> --bas ${SEALWIRE_STDCALL_BAS})
endif()

set(SEALWIRE_PACKAGE ${PROJECT_BINARY_DIR}/dist/sealwire-${PROJECT_VERSION}-${SEALWIRE_WINDOWS_ARCH}.zip)
add_custom_command(OUTPUT ${SEALWIRE_PACKAGE}
  COMMAND ${SEALWIRE_PACKAGE_PYTHON} ${_pkg}/make_zip.py
    --dll $<TARGET_FILE:sealwire> --map ${SEALWIRE_LINKER_MAP}
    --msvc-lib ${SEALWIRE_MSVC_IMPORT_LIB} --mingw-lib $<TARGET_LINKER_FILE:sealwire>
    --def ${SEALWIRE_DEF_FILE} --header ${PROJECT_SOURCE_DIR}/include/sealwire.h
    --readme ${_pkg}/README-windows.txt.in --license ${PROJECT_SOURCE_DIR}/LICENSE
    --openssl-license ${SEALWIRE_OPENSSL_LICENSE}
    --objcopy ${CMAKE_OBJCOPY} --objdump ${CMAKE_OBJDUMP}
    --path-map ${PROJECT_SOURCE_DIR}/= --path-map ${CMAKE_BINARY_DIR}/=build/
    --path-map ${OPENSSL_ROOT_DIR}/=openssl/
    --openssl "${SEALWIRE_OPENSSL_NAME}"
    --version ${PROJECT_VERSION} --arch ${SEALWIRE_WINDOWS_ARCH} --out ${SEALWIRE_PACKAGE}
    --dotnet ${PROJECT_SOURCE_DIR}/bindings/dotnet
    --man ${PROJECT_SOURCE_DIR}/man/sealwire.3 --groff ${SEALWIRE_GROFF}
    ${SEALWIRE_STDCALL_OUTPUTS}
  DEPENDS sealwire $<$<STREQUAL:${SEALWIRE_WINDOWS_ARCH},win32>:sealwire_std> ${_dotnet_files}
    ${SEALWIRE_MSVC_IMPORT_LIB} ${SEALWIRE_DEF_FILE} ${_pkg}/make_zip.py
    ${_pkg}/README-windows.txt.in ${PROJECT_SOURCE_DIR}/include/sealwire.h
    ${PROJECT_SOURCE_DIR}/LICENSE ${SEALWIRE_OPENSSL_LICENSE} ${PROJECT_SOURCE_DIR}/man/sealwire.3
  COMMENT "release zip ${SEALWIRE_PACKAGE}" VERBATIM)
add_custom_target(sealwire_package ALL DEPENDS ${SEALWIRE_PACKAGE})
