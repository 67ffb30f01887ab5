# The Debian package "tqh", made from the install above by CPack:
#   cpack --config BUILD/CPackConfig.cmake -G DEB   (scripts/package does it)
# It holds everything the install holds, under /usr. Its dependencies are
# those of the programs' shared libraries, found by dpkg-shlibdeps (package
# dpkg-dev); building against the JSON mapping, and the CMake and pkg-config
# files, want the packages it suggests.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqh)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TQH developers <tqh@tenquil.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host process between a desktop sync application and one handheld device")
set(CPACK_PACKAGE_DESCRIPTION
  "tqh relays messages between its parent, a desktop sync application, and the sync service on one\n"
  "handheld device, queues them while the device is away and prefers a cable over Wi-Fi. With it come\n"
  "tqh-parent, tqh-devsim and tqh-plist, and the parent's libraries with their headers, CMake package\n"
  "(find_package(TQH)) and pkg-config files (tqh, tqh-plistjson).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nlohmann-json3-dev (>= 3), pkg-config, cmake (>= 3.25)")
set(CPACK_STRIP_FILES ON)
include(CPack)
