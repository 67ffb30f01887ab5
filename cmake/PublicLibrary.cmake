# tq_public_library(TARGET NAME HEADER...)
# Makes TARGET one of the libraries of the installed package (cmake/Install.cmake
# installs it), known to its users as TQH::NAME: in this tree through an
# alias, from an install through find_package(TQH). Its HEADERs (paths from
# the calling folder) are installed under the package's include folder at the
# same place as they have in the tree, so that "platform/plist/PlistValue.h" is included
# the same way from both. In the build, the include path is TARGET's include
# root (cmake/IncludeRoot.cmake), which shows the folders of its HEADERs and
# nothing else of the tree.
# Its users build with C++20, which the headers need.
function(tq_public_library target name)
  set(folders)
  set(files)
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    get_filename_component(folder ${path} DIRECTORY)
    list(APPEND folders ${folder})
    list(APPEND files ${path})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  tq_include_root(${target} ${folders})
  list(TRANSFORM files PREPEND ${TQ_INCLUDE_ROOT}/)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${TQ_INCLUDE_ROOT} FILES ${files})
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(TQH::${name} ALIAS ${target})
endfunction()
