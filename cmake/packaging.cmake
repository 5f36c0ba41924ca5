# Debian packages with CPack, one per install component: libserviceapi1,
# libserviceapi-dev and serviceapi-tools.  scripts/package builds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME serviceapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE serviceapi)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' own library is in this build, not yet in any installed package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libserviceapi1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The loader's cache is refreshed by dpkg's trigger; the nine exports
# with the version that brought them, for the packages of hosts.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers ${CMAKE_CURRENT_SOURCE_DIR}/packaging/symbols)
set(CPACK_DEBIAN_LIB_DESCRIPTION "host library for the services on an MQTT broker
serviceapi lets a host application find the services that announce
themselves over an MQTT broker, read their capability descriptions, send
them requests and receive what they send back through one callback.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libserviceapi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libserviceapi1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "host library for the services on an MQTT broker - development files
serviceapi lets a host application find the services that announce
themselves over an MQTT broker, read their capability descriptions, send
them requests and receive what they send back through one callback.

This package holds the C header, the pkg-config file and the CMake
package (find_package(serviceapi), target serviceapi::serviceapi).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME serviceapi-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libserviceapi1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "console and sample agent for the serviceapi library
svctl lists the services on an MQTT broker, shows their capability, sends
them requests and prints what they send back; sv-agent is a sample
service that reports values of the machine it runs on and a simulated
sensor.")

include(CPack)
