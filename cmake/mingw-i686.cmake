# 32-bit Windows DLL (the exports are __stdcall).  See mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
