# Read by cpack while it makes the packages. A Debian package installs below
# /usr and never below /usr/local, and the programs carry the paths they
# were built for: a build configured for another prefix (CMake's default is
# /usr/local) cannot be packaged, so stop before anything is made.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "Debian packages must install below /usr, but this build was configured for "
    "CMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}: configure it again with "
    "-DCMAKE_INSTALL_PREFIX=/usr (as the presets do) and build before running cpack")
endif()
