# CPack post-build script: what CPack's DEB generator does not do as Debian
# does, done on the packages it wrote (dpkg-deb unpacks and repacks each):
# - "Multi-Arch: same" for the packages in CPACK_SEALWIRE_MULTIARCH_SAME;
# - no maintainer scripts that only call ldconfig: the library's package
#   has an ldconfig trigger instead;
# - in a -dbgsym package, its documentation folder is a link to that of the
#   package it belongs to, as dh_strip makes it;
# - md5sums written again from the files (CPack's list of a -dbgsym
#   package names them by their paths on the build machine).
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb ${CPACK_PACKAGE_FILES})
  get_filename_component(_file ${_deb} NAME)
  string(REGEX REPLACE "_.*" "" _package "${_file}")
  set(_tree ${_deb}.tree)
  file(REMOVE_RECURSE ${_tree})
  execute_process(COMMAND ${_dpkg_deb} --raw-extract ${_deb} ${_tree} COMMAND_ERROR_IS_FATAL ANY)

  file(READ ${_tree}/DEBIAN/control _control)
  if(_package IN_LIST CPACK_SEALWIRE_MULTIARCH_SAME AND NOT _control MATCHES "\nMulti-Arch:")
    string(STRIP "${_control}" _control)
    string(APPEND _control "\nMulti-Arch: same\n")
    file(WRITE ${_tree}/DEBIAN/control "${_control}")
  endif()

  foreach(_script postinst postrm)
    if(EXISTS ${_tree}/DEBIAN/${_script})
      file(READ ${_tree}/DEBIAN/${_script} _text)
      string(REGEX REPLACE "#![^\n]*|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" _rest "${_text}")
      if(_rest STREQUAL "")
        file(REMOVE ${_tree}/DEBIAN/${_script})
      endif()
    endif()
  endforeach()

  if(_package MATCHES "^(.*)-dbgsym$")
    set(_doc ${_tree}/usr/share/doc)
    file(MAKE_DIRECTORY ${_doc})
    file(CREATE_LINK ${CMAKE_MATCH_1} ${_doc}/${_package} SYMBOLIC)
  endif()

  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${_tree} ${_tree}/*)
  list(SORT _files)
  set(_sums "")
  foreach(_f ${_files})
    if(_f MATCHES "^DEBIAN/" OR IS_SYMLINK ${_tree}/${_f})
      continue()
    endif()
    file(MD5 ${_tree}/${_f} _md5)
    string(APPEND _sums "${_md5}  ${_f}\n")
  endforeach()
  file(WRITE ${_tree}/DEBIAN/md5sums "${_sums}")

  execute_process(COMMAND ${_dpkg_deb} --root-owner-group -Zxz --build ${_tree} ${_deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${_tree})
endforeach()
