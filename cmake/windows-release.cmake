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
find_program(SEALWIRE_PACKAGE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The C# files the zip carries in dotnet/.
file(GLOB_RECURSE _dotnet_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/*)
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
  DEPENDS sealwire ${_dotnet_files} ${SEALWIRE_MSVC_IMPORT_LIB} ${SEALWIRE_DEF_FILE} ${_pkg}/make_zip.py
    ${_pkg}/README-windows.txt.in ${PROJECT_SOURCE_DIR}/include/sealwire.h
    ${PROJECT_SOURCE_DIR}/LICENSE ${SEALWIRE_OPENSSL_LICENSE}
  COMMENT "release zip ${SEALWIRE_PACKAGE}" VERBATIM)
add_custom_target(sealwire_package ALL DEPENDS ${SEALWIRE_PACKAGE})
