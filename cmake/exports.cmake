# Writes the linker's export lists from src/exports.txt, the one list of the
# library's exports: the Linux version script and the Windows
# module-definition file (undecorated __cdecl names).
set(SEALWIRE_EXPORTS_FILE ${PROJECT_SOURCE_DIR}/src/exports.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${SEALWIRE_EXPORTS_FILE})
file(STRINGS ${SEALWIRE_EXPORTS_FILE} SEALWIRE_EXPORTS REGEX "^[A-Za-z_][A-Za-z0-9_]*$")

set(SEALWIRE_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/generated/sealwire.map)
set(SEALWIRE_DEF_FILE ${PROJECT_BINARY_DIR}/generated/sealwire.def)

set(_map "/* Written by the build from src/exports.txt. */\nSEALWIRE_1 {\n  global:\n")
set(_def "LIBRARY sealwire.dll\nEXPORTS\n")
foreach(_name ${SEALWIRE_EXPORTS})
  string(APPEND _map "    ${_name};\n")
  string(APPEND _def "    ${_name}\n")
endforeach()
string(APPEND _map "  local:\n    *;\n};\n")
# Written only when the text changes, so that an unchanged list links nothing again.
file(CONFIGURE OUTPUT ${SEALWIRE_VERSION_SCRIPT} CONTENT "${_map}" @ONLY)
file(CONFIGURE OUTPUT ${SEALWIRE_DEF_FILE} CONTENT "${_def}" @ONLY)

# The compile-time check that each function-pointer type of sealwire.h is
# its export's type, one line an export of the list (tests include it).
set(SEALWIRE_FUNCTION_TYPES_HEADER ${PROJECT_BINARY_DIR}/generated/export_function_types.h)
set(_types "// Written by the build from src/exports.txt.
// Every function-pointer type of sealwire.h is exactly the type of its
// export (arguments, result and calling convention), so that a host calling
// through GetProcAddress or dlsym makes the same call as one that links.
#pragma once

#include <type_traits>

#include \"sealwire.h\"

#define SEALWIRE_SAME_FUNCTION_TYPE(name) \\
    static_assert(std::is_same<decltype(&name), name##_fn>::value, \\
                  #name \"_fn is not the type of \" #name)

")
foreach(_name ${SEALWIRE_EXPORTS})
  string(APPEND _types "SEALWIRE_SAME_FUNCTION_TYPE(${_name});\n")
endforeach()
string(APPEND _types "\n#undef SEALWIRE_SAME_FUNCTION_TYPE\n")
file(CONFIGURE OUTPUT ${SEALWIRE_FUNCTION_TYPES_HEADER} CONTENT "${_types}" @ONLY)
