# The Debian packages, made from the install's two components by CPack:
#   cpack --config BUILD/CPackConfig.cmake -G DEB   (scripts/package does it,
#   and checks both with lintian)
#   tqh      (component runtime) the daemon and the tools, with their manual
#            pages; its dependencies are those of the programs' shared
#            libraries, found by dpkg-shlibdeps (package dpkg-dev)
#   tqh-dev  (component dev) the parent's static libraries, their headers,
#            the CMake package (find_package(TQH)) and the pkg-config files
#            (tqh, tqh-plistjson); it recommends tqh, the child that
#            programs built on it start
# Both hold their copyright and changelog (cmake/debian/). Description lines
# stay within 80 columns, as Debian's tools ask.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqh)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TQH developers <tqh@tenquil.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tqh)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "host process between a desktop sync application and a handheld device\n"
  "tqh relays messages between its parent, a desktop sync application, and\n"
  "the sync service on one handheld device, queues them while the device is\n"
  "away and prefers a cable over Wi-Fi.\n"
  "\n"
  "With it come tqh-parent (a parent for a terminal or a script), tqh-devsim\n"
  "(a simulated device broker and devices), tqh-plist (property lists to and\n"
  "from JSON) and tqh-trace (the viewer of tqh's message trace).")
string(JOIN "" CPACK_COMPONENT_RUNTIME_DESCRIPTION ${CPACK_COMPONENT_RUNTIME_DESCRIPTION})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME tqh-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "tqh (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "nlohmann-json3-dev (>= 3), pkg-config, cmake (>= 3.25)")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "libraries for programs that start and talk to tqh\n"
  "The static libraries of a tqh parent, with their C++20 headers: the\n"
  "parent's end of the parent link (it starts tqh on two FIFOs and exchanges\n"
  "dictionaries with it), property lists and their binary form, framed reads\n"
  "and writes, the runtime, and the JSON mapping of property lists.\n"
  "\n"
  "Programs find them through the CMake package (find_package(TQH)) or\n"
  "pkg-config (tqh, tqh-plistjson).")
string(JOIN "" CPACK_COMPONENT_DEV_DESCRIPTION ${CPACK_COMPONENT_DEV_DESCRIPTION})
include(CPack)
