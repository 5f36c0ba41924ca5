# 64-bit Windows DLL (one calling convention).  See mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
