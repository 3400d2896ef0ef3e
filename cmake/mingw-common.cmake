# What both Windows toolchain files share (toolchain-mingw-i686.cmake,
# toolchain-mingw-x86_64.cmake): Debian's mingw-w64 compilers of the posix
# threads variant, which has std::thread and std::mutex, for the target
# _mingw names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL is built as static archives; the runtime libraries go into each
# binary too (libssp of the stack protector among them, see
# cmake/hardening.cmake), so the DLL and the test programs need only system
# DLLs. ASLR and DEP, stated rather than left to the binutils default:
# relocatable images, no executable data, 64-bit addresses on win64.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(_mingw_security "-Wl,--dynamicbase -Wl,--nxcompat")
if(_mingw MATCHES "^x86_64")
  string(APPEND _mingw_security " -Wl,--high-entropy-va")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${_mingw_security}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${_mingw_security}")
