# The include paths of the tree's libraries. Each library exports an
# include root of its own, ${PROJECT_BINARY_DIR}/include/<target>/, that
# holds one symbolic link for each folder of the library, at the folder's
# place in the tree, to the source folder:
#   include/tq_link/link             -> <source>/link
#   include/tq_runtime/platform/runtime -> <source>/platform/runtime
# so that "link/TQHostLink.h" is found by the targets that link tq_link and
# by no other: the compiler, not only the layering test, refuses an include
# against the layers. The sources keep their include spelling.

# tq_include_root(TARGET FOLDER...)
# Makes TARGET's include root with a link for each FOLDER (a path from the
# project's root) and sets TQ_INCLUDE_ROOT to it in the caller. A link left
# by an earlier configure is kept when it points where it should.
function(tq_include_root target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(folder IN LISTS ARGN)
    set(link ${root}/${folder})
    set(source ${PROJECT_SOURCE_DIR}/${folder})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} current)
      if(NOT current STREQUAL source)
        file(REMOVE ${link})
      endif()
    elseif(EXISTS ${link})
      message(FATAL_ERROR "${link} is in the way of the include root of ${target}")
    endif()
    if(NOT IS_SYMLINK ${link})
      get_filename_component(parent ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${source} ${link} SYMBOLIC)
    endif()
  endforeach()
  set(TQ_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()

# tq_library_headers(TARGET [FOLDER folder])
# TARGET and its users include the headers of FOLDER (a path from the
# project's root; the calling folder when left out) and those of the
# libraries TARGET links PUBLIC, and nothing else of the tree.
function(tq_library_headers target)
  cmake_parse_arguments(H "" "FOLDER" "" ${ARGN})
  if(NOT H_FOLDER)
    file(RELATIVE_PATH H_FOLDER ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  tq_include_root(${target} ${H_FOLDER})
  target_include_directories(${target} PUBLIC ${TQ_INCLUDE_ROOT})
endfunction()
