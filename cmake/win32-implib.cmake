# Makes the import library of serviceapi.dll with llvm-dlltool (cmake -P).
# Its members are in the short import format of the Windows SDK's own
# libraries, which MSVC's linker takes also for a /SAFESEH image (the x86
# default of its projects); GNU dlltool's long-format members make such a
# link fail.  GNU ld reads both.
# On i686 the DLL exports plain names while a host's compiler asks for the
# decorated __stdcall symbols (_SV_Action@12); the byte counts are read from
# the compiled objects so that the import library always matches the DLL.
#   -DDLLTOOL=<llvm-dlltool> -DMACHINE=i386|i386:x86-64 -DNM= -DDEF=<plain .def>
#   -DOBJECTS=<objects> -DDECORATE=ON|OFF
#   -DOUT=<import library> -DWORK=<generated .def>
file(STRINGS "${DEF}" entries REGEX "^[ \t]+SV_[A-Za-z_]+[ \t]+@[0-9]+")
set(lines "LIBRARY serviceapi.dll\nEXPORTS\n")
if(DECORATE)
  execute_process(COMMAND "${NM}" --defined-only ${OBJECTS}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on the library's objects")
  endif()
endif()
foreach(entry IN LISTS entries)
  string(REGEX MATCH "(SV_[A-Za-z_]+)[ \t]+@([0-9]+)" _ "${entry}")
  set(name "${CMAKE_MATCH_1}")
  set(ordinal "${CMAKE_MATCH_2}")
  if(DECORATE)
    if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "no __stdcall symbol _${name}@N among the library's objects")
    endif()
    string(APPEND lines "  ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
  else()
    string(APPEND lines "  ${name} @${ordinal}\n")
  endif()
endforeach()
file(WRITE "${WORK}" "${lines}")
execute_process(COMMAND "${DLLTOOL}" -m ${MACHINE} -k -d "${WORK}" -D serviceapi.dll -l "${OUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed")
endif()
