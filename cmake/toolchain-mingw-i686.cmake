# Cross build for 32-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win32/sealwire \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DOPENSSL_ROOT_DIR=<prefix>
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
