// The project's version, one for the programs and the libraries: the
// VERSION of the top-level CMake project, given to every target that links
// tq_runtime. Header-only; any thread.
#pragma once

#ifndef TQ_VERSION_STRING
#error "TQ_VERSION_STRING comes from the build (tq_runtime's compile definitions)"
#endif

inline constexpr const char* kTQVersion = TQ_VERSION_STRING;
