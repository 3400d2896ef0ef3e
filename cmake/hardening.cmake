# Hardening of optimised builds (Release, RelWithDebInfo, MinSizeRel, so the
# packages too): on Linux the flags dpkg-buildflags gives with
# hardening=+all (stack protector, _FORTIFY_SOURCE, format checks, RELRO
# with BIND_NOW, CET where the compiler has it), so that a build from
# source and the Debian packages agree; the same set checked one by one
# where dpkg-buildflags is absent. The DLLs get what mingw has of them
# (cmake/mingw-common.cmake adds the linker's ASLR/DEP marks). Debug builds
# are left alone: _FORTIFY_SOURCE needs optimisation, and the sanitizer
# presets bring their own checks. Linked into the library and the command
# through sealwire_hardening; nothing here adds options globally.
include(CheckCCompilerFlag)
include(CheckLinkerFlag)

option(SEALWIRE_HARDENING "Build optimised builds with the distribution's hardening flags" ON)
add_library(sealwire_hardening INTERFACE)
set(SEALWIRE_HARDENING_COMPILE "")
set(SEALWIRE_HARDENING_LINK "")

# The hardening part of a dpkg-buildflags variable: its optimisation, debug
# and path-mapping flags are the build type's business.
function(_sealwire_hardening_part var out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
    ${SEALWIRE_DPKG_BUILDFLAGS} --get ${var}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  set(_kept "")
  if(_rc EQUAL 0)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    foreach(_f ${_flags})
      if(_f MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-D_FORTIFY_SOURCE|-U_FORTIFY_SOURCE|-Wformat|-Werror=format-security|-Wl,-z,)")
        list(APPEND _kept "${_f}")
      endif()
    endforeach()
  endif()
  set(${out} "${_kept}" PARENT_SCOPE)
endfunction()

if(SEALWIRE_HARDENING AND NOT MSVC)
  if(WIN32)
    # mingw: the stack protector and FORTIFY's checked functions come from
    # libssp, linked statically with the rest of the runtime.
    check_c_compiler_flag(-fstack-protector-strong SEALWIRE_HAS_STACK_PROTECTOR)
    if(SEALWIRE_HAS_STACK_PROTECTOR)
      list(APPEND SEALWIRE_HARDENING_COMPILE -fstack-protector-strong)
    endif()
    # -Werror=format-security is refused without -Wformat: checked together.
    check_c_compiler_flag("-Wformat -Werror=format-security" SEALWIRE_HAS_FORMAT_SECURITY)
    if(SEALWIRE_HAS_FORMAT_SECURITY)
      list(APPEND SEALWIRE_HARDENING_COMPILE -Wformat -Werror=format-security)
    endif()
    list(APPEND SEALWIRE_HARDENING_COMPILE -D_FORTIFY_SOURCE=2)
    list(APPEND SEALWIRE_HARDENING_LINK -fstack-protector-strong)
  else()
    find_program(SEALWIRE_DPKG_BUILDFLAGS dpkg-buildflags)
    if(SEALWIRE_DPKG_BUILDFLAGS)
      _sealwire_hardening_part(CPPFLAGS _cpp)
      _sealwire_hardening_part(CXXFLAGS _cxx)
      _sealwire_hardening_part(LDFLAGS _ld)
      list(APPEND SEALWIRE_HARDENING_COMPILE ${_cpp} ${_cxx})
      list(APPEND SEALWIRE_HARDENING_LINK ${_ld})
    else()
      foreach(_f -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                 -Werror=format-security)
        string(MAKE_C_IDENTIFIER "SEALWIRE_HAS${_f}" _var)
        check_c_compiler_flag(${_f} ${_var})
        if(${_var})
          list(APPEND SEALWIRE_HARDENING_COMPILE ${_f})
        endif()
      endforeach()
      list(APPEND SEALWIRE_HARDENING_COMPILE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
      list(APPEND SEALWIRE_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
    endif()
    # CET where the compiler has it: older dpkg leaves it out of hardening=+all.
    if(NOT SEALWIRE_HARDENING_COMPILE MATCHES "-fcf-protection")
      check_c_compiler_flag(-fcf-protection SEALWIRE_HAS_CF_PROTECTION)
      if(SEALWIRE_HAS_CF_PROTECTION)
        list(APPEND SEALWIRE_HARDENING_COMPILE -fcf-protection)
      endif()
    endif()
  endif()
  list(REMOVE_DUPLICATES SEALWIRE_HARDENING_COMPILE)
  set(_optimised "$<NOT:$<CONFIG:Debug>>")
  target_compile_options(sealwire_hardening INTERFACE
    "$<${_optimised}:${SEALWIRE_HARDENING_COMPILE}>")
  target_link_options(sealwire_hardening INTERFACE "$<${_optimised}:${SEALWIRE_HARDENING_LINK}>")
  message(STATUS "Hardening of optimised builds: ${SEALWIRE_HARDENING_COMPILE}; "
    "linker: ${SEALWIRE_HARDENING_LINK}")
endif()
