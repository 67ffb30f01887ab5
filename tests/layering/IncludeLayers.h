// The include layering of the tree, as a check: walks the #include lines of
// every source file and reports each edge that goes against the daemon's
// layers
//
//   platform -> logging -> message -> trace -> device -> link, notifier -> host
//
// A daemon folder may include its own headers and those of the folders
// before it; link and notifier are peers and do not include each other. No
// daemon folder reaches into parentlink/, sim/, tools/, tests/, bench/,
// fuzz/ or any other part of the tree; parentlink/ (the parent's library)
// includes platform/ alone; sim/ (what the tools and tests build on) does not
// reach into tools/, tests/, bench/ or fuzz/ either. The other folders may
// include anything.
//
// An include is resolved as the compiler would for this tree: beside the
// including file first, then from the root. One that names no file of the
// tree is a system or outside header and is not an edge; in a daemon folder
// a quoted one is reported, since every header of the daemon is named from
// the root and a quoted name that resolves nowhere in the tree can only
// come through an include path of its own.
//
// Free functions, no state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct IncludeViolation {
  std::string file;      // the including file, relative to the root
  int line = 0;          // 1-based
  std::string included;  // as written between the quotes or brackets
  std::string reason;    // why the edge is refused
};

struct IncludeScan {
  std::vector<IncludeViolation> violations;
  // How many include lines resolved to a file of the tree, per folder of the
  // including file: proof that the walk saw the tree it was given.
  std::vector<std::pair<std::string, size_t>> edgesByFolder;
};

// The folders of the daemon, in layer order; link and notifier share a layer.
const std::vector<std::string>& daemonFolders();

// Walks the source files (.h, .hpp, .cpp, .cc, .c) under the daemon folders
// and parentlink/, sim/, tools/, tests/, bench/, fuzz/ of `root`.
IncludeScan scanIncludeLayers(const std::filesystem::path& root);

// One violation as a line for a test's failure message.
std::string describe(const IncludeViolation& violation);
