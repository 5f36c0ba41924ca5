# What a shipped Windows binary carries besides its code: a version resource
# with the project's version, and its debug information split off into
# <file>.debug beside it (the binary keeps a .gnu_debuglink to it, so gdb
# finds the symbols when the two files lie together).

# Debug information for the .debug files; -g does not change the code.
add_compile_options(-g)

function(sv_win32_binary target type description)
  set(SV_RC_TYPE ${type})  # VFT_DLL or VFT_APP
  set(SV_RC_DESCRIPTION "${description}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(SV_RC_NAME ${name})
  if(type STREQUAL "VFT_DLL")
    set(SV_RC_FILE ${name}.dll)
  else()
    set(SV_RC_FILE ${name}.exe)
  endif()
  # windres run by hand: as a CMake language the resource would get the C
  # compiler's options, which windres does not take.
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.res.o)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${res}
    DEPENDS ${rc} ${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in
    VERBATIM)
  target_sources(${target} PRIVATE ${res})

  find_program(SV_OBJCOPY NAMES ${SV_MINGW_TRIPLE}-objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${SV_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${SV_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
      $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
