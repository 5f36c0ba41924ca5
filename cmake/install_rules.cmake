# What `cmake --install` puts under the prefix, by component: "lib" (the
# shared library), "dev" (header, pkg-config file, CMake package) and "tools"
# (svctl, sv-agent, their man pages; their rules stand beside their targets).
include(CMakePackageConfigHelpers)

# The library needs no run path of its own.
set_target_properties(serviceapi PROPERTIES INSTALL_RPATH "")
install(TARGETS serviceapi EXPORT serviceapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES api/serviceapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# CMake package: find_package(serviceapi) gives serviceapi::serviceapi.
set(SV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/serviceapi)
install(EXPORT serviceapiTargets NAMESPACE serviceapi:: DESTINATION ${SV_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/serviceapiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/serviceapiConfig.cmake INSTALL_DESTINATION ${SV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/serviceapiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/serviceapiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/serviceapiConfigVersion.cmake
  DESTINATION ${SV_CMAKE_DIR} COMPONENT dev)

# pkg-config file.  The prefix is the one of the install itself (cmake
# --install --prefix may differ from the configured one), so it is written
# at install time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(SV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(SV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(SV_PC_PREFIX "@SV_PC_PREFIX@")  # kept for the install-time pass
configure_file(cmake/serviceapi.pc.in ${CMAKE_CURRENT_BINARY_DIR}/serviceapi.pc.in @ONLY)
install(CODE "
  set(SV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/serviceapi.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/serviceapi.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/serviceapi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Man pages, compressed the way Debian ships them.
if(TARGET svctl OR TARGET sv-agent)
  set(SV_MAN_PAGES "")
  foreach(tool svctl sv-agent)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1)
    configure_file(docs/man/${tool}.1.in ${page} @ONLY)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND gzip -9nf -k ${page}
      DEPENDS ${page} ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${tool}.1.in
      COMMENT "man page ${tool}.1.gz")
    list(APPEND SV_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${SV_MAN_PAGES})
  install(FILES ${SV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# serviceapi(3), with a link page per export so that man SV_Action finds
# it, and the example host with its CMake and pkg-config builds.  The
# Debian package keeps the example under its doc directory.
set(SV_EXAMPLES_DIR ${CMAKE_INSTALL_DATAROOTDIR}/serviceapi/examples
  CACHE STRING "Where the example host is installed, relative to the prefix")
set(SV_EXPORTS SV_Initialize SV_Uninitialize SV_GetServiceStatus SV_GetVersion
  SV_Query_Service SV_GetCapability SV_AutoReportStart SV_AutoReportStop SV_Action)
set(page3 ${CMAKE_CURRENT_BINARY_DIR}/man/serviceapi.3)
configure_file(docs/man/serviceapi.3.in ${page3} @ONLY)
set(SV_MAN3_PAGES ${page3}.gz)
add_custom_command(OUTPUT ${page3}.gz
  COMMAND gzip -9nf -k ${page3}
  DEPENDS ${page3} ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/serviceapi.3.in
  COMMENT "man page serviceapi.3.gz")
foreach(export IN LISTS SV_EXPORTS)
  set(link ${CMAKE_CURRENT_BINARY_DIR}/man/${export}.3)
  file(WRITE ${link} ".so man3/serviceapi.3\n")
  add_custom_command(OUTPUT ${link}.gz COMMAND gzip -9nf -k ${link} DEPENDS ${link})
  list(APPEND SV_MAN3_PAGES ${link}.gz)
endforeach()
add_custom_target(man_pages_3 ALL DEPENDS ${SV_MAN3_PAGES})
install(FILES ${SV_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
install(FILES examples/host/list_services.c examples/host/CMakeLists.txt examples/host/Makefile
  DESTINATION ${SV_EXAMPLES_DIR} COMPONENT dev)

# The systemd unit of a long-running svctl serve, with the installed svctl's
# path, written at install time like the pkg-config file.
if(TARGET svctl)
  set(SV_UNIT_BINDIR "@SV_UNIT_BINDIR@")  # kept for the install-time pass
  configure_file(packaging/svctl-serve.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/systemd/svctl-serve.service.in @ONLY)
  install(CODE "
    set(SV_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/systemd/svctl-serve.service.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/systemd/svctl-serve.service\" @ONLY)
  " COMPONENT tools)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/systemd/svctl-serve.service
    DESTINATION lib/systemd/system COMPONENT tools)
endif()

# Licence notice and change log of each package, where Debian expects them.
set(SV_PACKAGE_MAINTAINER "serviceapi maintainers <maintainers@serviceapi.example.org>"
  CACHE STRING "Maintainer of the Debian packages (control file and change log)")
set(SV_DOC_PACKAGES lib libserviceapi1 dev libserviceapi-dev tools serviceapi-tools)
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in)
add_custom_target(package_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
while(SV_DOC_PACKAGES)
  list(POP_FRONT SV_DOC_PACKAGES component package)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
