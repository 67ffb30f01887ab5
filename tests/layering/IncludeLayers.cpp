#include "layering/IncludeLayers.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The daemon's layers: a folder may include those of a lower number.
const std::map<std::string, int>& layers() {
  static const std::map<std::string, int> kLayers = {
      {"platform", 0}, {"logging", 1}, {"message", 2},  {"trace", 3},
      {"device", 4},   {"link", 5},    {"notifier", 5}, {"host", 6},
  };
  return kLayers;
}

// The folders that are no part of the daemon and that it must not reach.
const std::vector<std::string>& outsideFolders() {
  // Used twice: as the folders sim/ may not include, and as further folders to scan. The daemon's
  // own check does not need it: scripts/ is refused to the daemon just for not being in layers().
  static const std::vector<std::string> kOutside = {"sim", "tools", "tests", "bench", "fuzz"};
  return kOutside;
}

bool isDaemon(const std::string& folder) { return layers().count(folder) != 0; }

// The parent's library: beside the daemon, on the platform alone, so that a
// parent gets nothing of the daemon with it.
constexpr char kParentLibrary[] = "parentlink";

bool isSource(const fs::path& path) {
  static const std::vector<std::string> kExtensions = {".h", ".hpp", ".cpp", ".cc", ".c"};
  return std::find(kExtensions.begin(), kExtensions.end(), path.extension().string()) !=
         kExtensions.end();
}

// `text` with its comments blanked out (line breaks kept, so line numbers
// stay), and string and character literals left as they are.
std::string withoutComments(const std::string& text) {
  std::string out = text;
  enum class State { Code, Line, Block, String, Char } state = State::Code;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      case State::Code:
        if (c == '/' && next == '/')
          state = State::Line, out[i] = ' ';
        else if (c == '/' && next == '*')
          state = State::Block, out[i] = ' ', out[++i] = ' ';
        else if (c == '"')
          state = State::String;
        else if (c == '\'')
          state = State::Char;
        break;
      case State::Line:
        if (c == '\n')
          state = State::Code;
        else
          out[i] = ' ';
        break;
      case State::Block:
        if (c == '*' && next == '/')
          state = State::Code, out[i] = ' ', out[++i] = ' ';
        else if (c != '\n')
          out[i] = ' ';
        break;
      case State::String:
      case State::Char:
        if (c == '\\')
          ++i;
        else if (c == (state == State::String ? '"' : '\'') || c == '\n')
          state = State::Code;
        break;
    }
  }
  return out;
}

// The path of `candidate` relative to `root` when it is a file of the tree.
std::optional<fs::path> inTree(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  const fs::path relative = fs::weakly_canonical(candidate, ec).lexically_relative(root);
  if (ec || relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// Why `from` may not include `to` (top-level folders), or nothing.
std::optional<std::string> refusal(const std::string& from, const std::string& to) {
  if (from == to) return std::nullopt;
  if (isDaemon(from)) {
    if (!isDaemon(to)) return "the daemon's " + from + "/ reaches into " + to + "/";
    const int a = layers().at(from);
    const int b = layers().at(to);
    if (a == b) return from + "/ and " + to + "/ are peers";
    if (b > a) return from + "/ is below " + to + "/";
    return std::nullopt;
  }
  if (from == kParentLibrary && to != "platform")
    return std::string(kParentLibrary) + "/ reaches into " + to + "/";
  if (from == "sim" &&
      std::find(outsideFolders().begin(), outsideFolders().end(), to) != outsideFolders().end())
    return "sim/ reaches into " + to + "/";
  return std::nullopt;
}

void scanFile(const fs::path& root, const fs::path& file, IncludeScan& scan,
              std::map<std::string, size_t>& edges) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const fs::path relative = file.lexically_relative(root);
  const std::string from = relative.begin()->string();
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::istringstream lines(withoutComments(text.str()));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::smatch match;
    if (!std::regex_search(line, match, kInclude)) continue;
    const bool quoted = match[1] == "\"";
    const std::string included = match[2];
    // As the compiler looks: beside the file (quoted names only), then from
    // the root, the include directory every library of the tree exports.
    std::optional<fs::path> target;
    if (quoted) target = inTree(file.parent_path() / included, root);
    if (!target) target = inTree(root / included, root);
    if (!target) {
      if (quoted && isDaemon(from))
        scan.violations.push_back(
            {relative.string(), number, included, "names no file of the tree"});
      continue;
    }
    ++edges[from];
    if (auto why = refusal(from, target->begin()->string()))
      scan.violations.push_back({relative.string(), number, included, *why});
  }
}

}  // namespace

const std::vector<std::string>& daemonFolders() {
  static const std::vector<std::string> kFolders = {"platform", "logging", "message",  "trace",
                                                    "device",   "link",    "notifier", "host"};
  return kFolders;
}

IncludeScan scanIncludeLayers(const fs::path& givenRoot) {
  IncludeScan scan;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(givenRoot, ec);
  std::vector<std::string> folders = daemonFolders();
  folders.push_back(kParentLibrary);
  folders.insert(folders.end(), outsideFolders().begin(), outsideFolders().end());
  std::vector<fs::path> files;
  for (const std::string& folder : folders) {
    if (!fs::is_directory(root / folder, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root / folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && isSource(it->path())) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, size_t> edges;
  for (const fs::path& file : files) scanFile(root, file, scan, edges);
  scan.edgesByFolder.assign(edges.begin(), edges.end());
  return scan;
}

std::string describe(const IncludeViolation& violation) {
  return violation.file + ":" + std::to_string(violation.line) + ": #include \"" +
         violation.included + "\": " + violation.reason;
}
