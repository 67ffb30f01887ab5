# What `cmake --install` puts under the prefix:
#   bin/                      tqh, tqh-parent, tqh-devsim, tqh-plist
#   lib/ (or lib/<multiarch>) the parent's static libraries
#   include/tqh/              their headers, at their places in the tree; this
#                             folder is the users' include path, so that
#                             "platform/plist/PlistValue.h" reads as in the
#                             tree and nothing lands in include/ itself
#   lib/cmake/TQH/            the CMake package: find_package(TQH CONFIG)
#   lib/pkgconfig/            tqh.pc and tqh-plistjson.pc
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
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tqh tqh-parent tqh-devsim tqh-plist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TQH)
set(TQ_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tqh)
install(TARGETS tq_processlink_parent tq_plist tq_wire tq_runtime EXPORT TQHTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${TQ_INCLUDE_DIR})
install(TARGETS tq_tool_common EXPORT TQHPlistJsonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${TQ_INCLUDE_DIR})
install(EXPORT TQHTargets NAMESPACE TQH:: DESTINATION ${TQ_CMAKE_DIR})
install(EXPORT TQHPlistJsonTargets NAMESPACE TQH:: DESTINATION ${TQ_CMAKE_DIR})

# The tree's Version.h takes the number from tq_runtime's definitions; the
# installed one has it written in, so that any build of a user sees it.
configure_file(cmake/Version.h.in ${PROJECT_BINARY_DIR}/install/Version.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/Version.h
  DESTINATION ${TQ_INCLUDE_DIR}/platform/runtime)

configure_package_config_file(cmake/TQHConfig.cmake.in ${PROJECT_BINARY_DIR}/install/TQHConfig.cmake
  INSTALL_DESTINATION ${TQ_CMAKE_DIR})
# Same major version: 1.x is compatible with 1.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/TQHConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/TQHConfig.cmake ${PROJECT_BINARY_DIR}/install/TQHConfigVersion.cmake
  DESTINATION ${TQ_CMAKE_DIR})

# pkg-config files that find the prefix from their own place, so that an
# install moved elsewhere (or a .deb unpacked anywhere) still works.
file(RELATIVE_PATH TQ_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TQ_PC_PREFIX_FROM_PCDIR "${TQ_PC_PREFIX_FROM_PCDIR}")
foreach(pc tqh tqh-plistjson)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
