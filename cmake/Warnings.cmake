# One warning set for the whole tree, clean under g++ and clang++.
add_library(tq_warnings INTERFACE)
target_compile_options(tq_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(tq_warnings INTERFACE -Wthread-safety)
endif()
if(TQ_WERROR)
  target_compile_options(tq_warnings INTERFACE -Werror)
endif()

# tq_gcc_restrict_false_positive(SOURCE...)
# g++ 12 at -O3 (the Release build) reports -Wrestrict inside libstdc++'s
# string code when a string literal goes before a temporary string
# ("k" + std::to_string(n)): the two buffers it names cannot overlap, a
# known false positive of that compiler, not a fault of the code. The
# warning is turned off for the named sources of the calling folder only,
# and only under g++ (clang has no such warning).
function(tq_gcc_restrict_false_positive)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
