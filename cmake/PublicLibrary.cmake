# tq_public_library(TARGET NAME HEADER...)
# Makes TARGET one of the libraries of the installed package (cmake/Install.cmake
# installs it), known to its users as TQH::NAME: in this tree through an
# alias, from an install through find_package(TQH). Its HEADERs (paths from
# the calling folder) are installed under the package's include folder at the
# same place as they have in the tree, so that "platform/plist/PlistValue.h" is included
# the same way from both; the tree's root is the include path of the build.
# Its users build with C++20, which the headers need.
function(tq_public_library target name)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${ARGN})
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(TQH::${name} ALIAS ${target})
endfunction()
