# One warning set for the whole tree, clean under g++ and clang++.
add_library(tq_warnings INTERFACE)
target_compile_options(tq_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(tq_warnings INTERFACE -Wthread-safety)
endif()
# g++ 12 reports -Wrestrict inside libstdc++'s own string code when a
# string literal goes before a temporary string ("k" + std::to_string(n)),
# at -O3 (the Release build): the two buffers it names cannot overlap. It is a false positive of that compiler's
# optimiser, not a fault of the code, and which sources trip it changes
# with the code around such an expression, so a list of files goes stale.
# The warning is off for the whole tree under g++ 12 only; other g++
# versions and clang (which has no such warning) keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tq_warnings INTERFACE -Wno-restrict)
endif()
if(TQ_WERROR)
  target_compile_options(tq_warnings INTERFACE -Werror)
endif()
