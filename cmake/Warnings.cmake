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
