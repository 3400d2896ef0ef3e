// The header's function-pointer types are the exports' types under the
// Windows calling convention too (checked at compile time; see the header
// included here).
#include "export_function_types.h"  // written by the build from src/exports.txt
