# Cross-build for Windows with Debian's mingw-w64, posix thread model (the
# win32 model of GCC 12 has no std::thread or std::mutex).  Included by the
# per-architecture toolchain files after they set SV_MINGW_TRIPLE.
#
# SV_DEPS_PREFIX (cache or environment) is the prefix where scripts/build-win32
# installed the static libmosquitto and cJSON with their .pc files; pkg-config
# is pointed at it alone so that no Linux library is found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${SV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${SV_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

if(NOT SV_DEPS_PREFIX AND DEFINED ENV{SV_DEPS_PREFIX})
  set(SV_DEPS_PREFIX "$ENV{SV_DEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SV_DEPS_PREFIX SV_MINGW_TRIPLE)

set(CMAKE_FIND_ROOT_PATH /usr/${SV_MINGW_TRIPLE})
if(SV_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${SV_DEPS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${SV_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs when CMake needs to.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# File names recorded in the binaries (__FILE__) relative to the tree, so
# the bytes do not depend on where it is.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")

# Programs and DLLs carry the GCC runtime and winpthreads inside, so they
# need no mingw DLL beside them; no link time in the headers, so the same
# sources give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
