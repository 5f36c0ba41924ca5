# Where `cmake --install` puts things.  Included before any target is made,
# so that the run path below reaches every executable.
include(GNUInstallDirs)

# The installed tools find the library beside them, wherever the prefix is
# (--prefix may differ from the configured one).  Packages for /usr need no
# run path and turn it off.
option(SV_INSTALL_RPATH "Installed tools look for the library in ../${CMAKE_INSTALL_LIBDIR}" ON)
if(SV_INSTALL_RPATH)
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
