# Cross build for 64-bit Windows (x64) with Debian's mingw-w64:
#   cmake -S . -B build-win64/sealwire \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake -DOPENSSL_ROOT_DIR=<prefix>
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
