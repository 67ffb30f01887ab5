# What `cmake --install` puts under the prefix, in two components (the two
# Debian packages of cmake/Package.cmake):
# runtime (package tqh):
#   bin/                      tqh, tqh-parent, tqh-devsim, tqh-plist, tqh-trace
#   share/man/man1/           their manual pages (cmake/ManPages.cmake)
#   share/doc/tqh/            copyright and changelog.gz
# dev (package tqh-dev):
#   lib/ (or lib/<multiarch>) the parent's static libraries
#   include/tqh/              their headers, at their places in the tree; this
#                             folder is the users' include path, so that
#                             "platform/plist/PlistValue.h" reads as in the
#                             tree and nothing lands in include/ itself
#   LIBDIR/cmake/TQH/         the CMake package: find_package(TQH CONFIG)
#   LIBDIR/pkgconfig/         tqh.pc and tqh-plistjson.pc
#   share/doc/tqh-dev/        copyright and changelog.gz
# The libraries, under TQH:: for find_package and in this tree alike:
#   TQH::processlink_parent   the parent's end of the parent link (starts a
#                             child such as tqh on two FIFOs, exchanges
#                             dictionaries with it)
#   TQH::plist                property-list values and their binary form
#   TQH::wire                 framed reads and writes (for processlink_parent)
#   TQH::runtime              threads, run loops, serial queues, kTQVersion
#   TQH::plistjson            the JSON mapping of property lists; needs
#                             nlohmann-json, so it is the package's one
#                             optional component (tqh-plistjson.pc)
# On Debian, libraries and their pkg-config files go into the multiarch
# folder (lib/x86_64-linux-gnu), where the compiler, pkg-config and
# find_package look under /usr and /usr/local alike. GNUInstallDirs picks
# it only when the prefix is /usr at configure time, so the Debian package
# made from a build configured for /usr/local would get lib/. A LIBDIR the
# user gives is kept. A build folder configured before this rule holds
# GNUInstallDirs' own "lib" in its cache: that is moved to the multiarch
# folder once (TQ_LIBDIR_DECIDED marks the folder as seen).
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(tq_multiarch lib/${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR ${tq_multiarch} CACHE PATH "Object code libraries (${tq_multiarch})")
  elseif(NOT TQ_LIBDIR_DECIDED)
    get_property(tq_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
    if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND tq_libdir_help STREQUAL "Object code libraries (lib)")
      set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE ${tq_multiarch})
      set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING "Object code libraries (${tq_multiarch})")
    endif()
  endif()
  set(TQ_LIBDIR_DECIDED ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was checked for the multiarch folder")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(cmake/ManPages.cmake)

set(TQ_PROGRAMS tqh tqh-parent tqh-devsim tqh-plist tqh-trace)
install(TARGETS ${TQ_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
tq_man_page(tqh "host process between a desktop sync application and one handheld device")
tq_man_page(tqh-parent "play the desktop parent of one tqh from a terminal or a script")
tq_man_page(tqh-devsim "play the device broker and its devices for tqh")
tq_man_page(tqh-plist "convert property lists between the binary and the JSON form")
tq_man_page(tqh-trace "show a message trace of tqh as a timeline, a summary or a chart")

# Each package's copyright and changelog, in its own doc folder. The
# changelog's first entry must be this version (lintian and dpkg read it).
file(STRINGS cmake/debian/changelog TQ_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TQ_CHANGELOG_TOP MATCHES "^tqh \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with '${TQ_CHANGELOG_TOP}': "
    "its first entry must be for version ${PROJECT_VERSION}")
endif()
set(TQ_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/install/changelog.gz)
add_custom_command(OUTPUT ${TQ_CHANGELOG_GZ}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${TQ_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the changelog")
add_custom_target(tq_changelog ALL DEPENDS ${TQ_CHANGELOG_GZ})
install(FILES cmake/debian/copyright ${TQ_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tqh
  COMPONENT runtime)
install(FILES cmake/debian/copyright ${TQ_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tqh-dev
  COMPONENT dev)

set(TQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TQH)
set(TQ_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tqh)
install(TARGETS tq_processlink_parent tq_plist tq_wire tq_runtime EXPORT TQHTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  FILE_SET HEADERS DESTINATION ${TQ_INCLUDE_DIR} COMPONENT dev)
install(TARGETS tq_tool_common EXPORT TQHPlistJsonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  FILE_SET HEADERS DESTINATION ${TQ_INCLUDE_DIR} COMPONENT dev)
install(EXPORT TQHTargets NAMESPACE TQH:: DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)
install(EXPORT TQHPlistJsonTargets NAMESPACE TQH:: DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)

# The tree's Version.h takes the number from tq_runtime's definitions; the
# installed one has it written in, so that any build of a user sees it.
configure_file(cmake/Version.h.in ${PROJECT_BINARY_DIR}/install/Version.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/Version.h
  DESTINATION ${TQ_INCLUDE_DIR}/platform/runtime COMPONENT dev)

configure_package_config_file(cmake/TQHConfig.cmake.in ${PROJECT_BINARY_DIR}/install/TQHConfig.cmake
  INSTALL_DESTINATION ${TQ_CMAKE_DIR})
# Same major version: 1.x is compatible with 1.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/TQHConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/TQHConfig.cmake ${PROJECT_BINARY_DIR}/install/TQHConfigVersion.cmake
  DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)

# pkg-config files that find the prefix from their own place, so that an
# install moved elsewhere (or a .deb unpacked anywhere) still works.
file(RELATIVE_PATH TQ_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TQ_PC_PREFIX_FROM_PCDIR "${TQ_PC_PREFIX_FROM_PCDIR}")
foreach(pc tqh tqh-plistjson)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
