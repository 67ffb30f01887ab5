// tqh's command line: the marker "--pipe", the read and write pipe names,
// then --target ID and, optionally, --library ID in any order.
// Thread: main thread only. Parsing uses getopt_long, which keeps global
// state and reorders the vector it is given; parse() resets that state each
// time, so it may be called again (tests do).
#pragma once

#include <optional>
#include <string>
#include <vector>

// What tqh prints for --help, and on standard error when it refuses its
// command line.
extern const char* const kTQHostUsage;

struct TQHostArguments {
  // What the command line asks for. Help and Version only when the option
  // ("--help" or "-h", "--version") is the one argument: tqh then prints
  // and ends with status 0, before anything else.
  enum class Request { Run, Help, Version };
  Request request = Request::Run;

  std::optional<std::string> target;   // --target's value, absent until seen
  std::optional<std::string> library;  // --library's value, absent until seen
  // Positions 2 and 3 of argv after parsing, borrowed from argv; null when
  // the command line is too short.
  const char* readPipe = nullptr;
  const char* writePipe = nullptr;
  // At least four entries, program path included. When false, main logs
  // "Invalid arguments" and ends with status 1.
  bool valid = false;
  // The options the parser skipped (unknown, ambiguous, or without their
  // value), as written, for the line that tells why no target was taken.
  std::vector<std::string> skipped;

  // Reads the options (getopt_long's own diagnostics off) and then the pipe
  // names. May reorder argv[1..] as getopt_long does.
  // REQUIRES: argv holds argc entries followed by a null pointer.
  static TQHostArguments parse(int argc, char** argv);
};
