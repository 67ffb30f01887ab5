// tqh's command line, parsed in-process: the marker, options in any order,
// abbreviations, joined values, the letters that take no value, repeats,
// the count check and the pipe names read after the parser reordered argv.
#include "host/TQHostArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/TQLogging.h"

namespace {

// A mutable argv, as main receives it: entries, then a null pointer.
class Argv {
 public:
  explicit Argv(std::vector<std::string> words) : _words(std::move(words)) {
    for (auto& w : _words) _pointers.push_back(w.data());
    _pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(_words.size()); }
  char** argv() { return _pointers.data(); }
  // The entries in their order after parsing.
  std::vector<std::string> now() const {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < _pointers.size(); ++i) out.emplace_back(_pointers[i]);
    return out;
  }

 private:
  std::vector<std::string> _words;
  std::vector<char*> _pointers;
};

std::optional<std::string> str(const char* p) {
  return p ? std::optional<std::string>(p) : std::nullopt;
}

struct Case {
  std::vector<std::string> args;  // behind the program's path
  std::optional<std::string> target;
  std::optional<std::string> library;
  bool valid;
  std::optional<std::string> readPipe;
  std::optional<std::string> writePipe;
  std::vector<std::string> after = {};  // argv behind the path after parsing, when it matters
};

const std::vector<Case> kCases = {
    {{"--pipe", "R", "W", "--target", "X", "--library", "Y"}, "X", "Y", true, "R", "W"},
    {{"--pipe", "R", "W", "--library", "Y", "--target", "X"}, "X", "Y", true, "R", "W"},
    {{"--pipe", "R", "W", "--target=X"}, "X", std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--tar", "X"}, "X", std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--t=X", "--lib", "Y"}, "X", "Y", true, "R", "W"},
    {{"--pipe", "R", "W", "--target", "X", "--target", "Z"}, "Z", std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--library", "A", "--library=B"}, std::nullopt, "B", true, "R", "W"},
    {{"--pipe", "R", "W", "--bogus", "--target", "X"}, "X", std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--bogus=1", "-x", "--target", "X"}, "X", std::nullopt, true, "R", "W"},
    // A missing value: skipped, nothing taken.
    {{"--pipe", "R", "W", "--target"}, std::nullopt, std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--target", "X", "--library"}, "X", std::nullopt, true, "R", "W"},
    // A required value is the next word, whatever it is.
    {{"--pipe", "R", "W", "--target", "--library", "Y"}, "--library", std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "--target="}, "", std::nullopt, true, "R", "W"},
    // The short letters take no value: the word after them is an ordinary argument.
    {{"--pipe", "R", "W", "-t", "X"},
     std::nullopt,
     std::nullopt,
     true,
     "R",
     "W",
     {"--pipe", "R", "W", "-t", "X"}},
    {{"--pipe", "R", "W", "-l", "Y", "-tl"}, std::nullopt, std::nullopt, true, "R", "W"},
    {{"--pipe", "R", "W", "-t", "X", "--target", "Z"},
     "Z",
     std::nullopt,
     true,
     "R",
     "W",
     {"--pipe", "R", "W", "-t", "--target", "Z", "X"}},
    // Ordinary words move behind the options; "--" ends the options.
    {{"--pipe", "R", "W", "extra", "--target", "X"},
     "X",
     std::nullopt,
     true,
     "R",
     "W",
     {"--pipe", "R", "W", "--target", "X", "extra"}},
    {{"--pipe", "R", "W", "--", "--target", "X"}, std::nullopt, std::nullopt, true, "R", "W"},
    // The count: at least four entries with the program's path.
    {{"--pipe", "R", "W"}, std::nullopt, std::nullopt, true, "R", "W"},
    {{"--pipe", "R"}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
    {{}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
    {{"--pipe"}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
    {{"a", "b"}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
    // Options are read even when the count is refused afterwards.
    {{"--target", "X"}, "X", std::nullopt, false, std::nullopt, std::nullopt},
    // Not the marker: the whole line is parsed and reordered, and whatever
    // stands at positions 2 and 3 afterwards names the pipes.
    {{"--PIPE", "R", "W", "--target", "X"},
     "X",
     std::nullopt,
     true,
     "--target",
     "X",
     {"--PIPE", "--target", "X", "R", "W"}},
    {{"--pipe=x", "R", "W", "--target", "X"},
     "X",
     std::nullopt,
     true,
     "--target",
     "X",
     {"--pipe=x", "--target", "X", "R", "W"}},
    {{"--target", "X", "R", "W"}, "X", std::nullopt, true, "X", "R", {"--target", "X", "R", "W"}},
    // Behind the marker, the write pipe stands where the parser expects the
    // program's name, so an option there is not read.
    {{"--pipe", "R", "--target", "X"}, std::nullopt, std::nullopt, true, "R", "--target"},
};

std::string show(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(HostArgumentsTest, CommandLineTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("tqh " + show(c.args));
    std::vector<std::string> words = {"/usr/libexec/tqh"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Argv argv(words);

    const TQHostArguments parsed = TQHostArguments::parse(argv.argc(), argv.argv());

    EXPECT_EQ(parsed.target, c.target);
    EXPECT_EQ(parsed.library, c.library);
    EXPECT_EQ(parsed.valid, c.valid);
    EXPECT_EQ(str(parsed.readPipe), c.readPipe);
    EXPECT_EQ(str(parsed.writePipe), c.writePipe);
    if (c.valid) {
      // The names are borrowed from argv itself, as main hands them on.
      EXPECT_EQ(parsed.readPipe, argv.argv()[2]);
      EXPECT_EQ(parsed.writePipe, argv.argv()[3]);
    }
    if (!c.after.empty()) {
      std::vector<std::string> expected = {"/usr/libexec/tqh"};
      expected.insert(expected.end(), c.after.begin(), c.after.end());
      EXPECT_EQ(argv.now(), expected);
    }
  }
}

TEST(HostArgumentsTest, ParserDiagnosticsStayOff) {
  Argv argv({"tqh", "--pipe", "R", "W", "--bogus", "--target", "-q", "--library"});
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const TQHostArguments parsed = TQHostArguments::parse(argv.argc(), argv.argv());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(parsed.target, "-q");
  EXPECT_FALSE(parsed.library.has_value());
}

TEST(HostArgumentsTest, AValueThatIsNotUTF8IsNotTaken) {
  std::vector<std::pair<int, std::string>> lines;
  TQLogSetObserverForTesting(
      [&](const TQLogRecord& r) { lines.emplace_back(r.level, std::string(r.message)); });
  struct Bad {
    const char* bytes;
    const char* what;
  };
  for (const Bad& bad :
       {Bad{"\xff", "not a lead byte"}, Bad{"ab\xc3", "cut short"}, Bad{"\xc0\xaf", "overlong"},
        Bad{"\xed\xa0\x80", "a surrogate"}, Bad{"\xf4\x90\x80\x80", "above U+10FFFF"}}) {
    SCOPED_TRACE(bad.what);
    lines.clear();
    Argv argv({"tqh", "--pipe", "R", "W", "--target", "good", "--target", bad.bytes, "--library",
               bad.bytes});
    const TQHostArguments parsed = TQHostArguments::parse(argv.argc(), argv.argv());
    EXPECT_EQ(parsed.target, "good") << "the earlier value stays";
    EXPECT_FALSE(parsed.library.has_value());
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{
                         {3, "Ignoring --target: its value is not UTF-8 text"},
                         {3, "Ignoring --library: its value is not UTF-8 text"}}));
  }
  Argv good(
      {"tqh", "--pipe", "R", "W", "--target", "gr\xc3\xbc\xc3\x9f-\xe2\x82\xac-\xf0\x9f\x93\xb1"});
  EXPECT_EQ(TQHostArguments::parse(good.argc(), good.argv()).target,
            "gr\xc3\xbc\xc3\x9f-\xe2\x82\xac-\xf0\x9f\x93\xb1");
  TQLogSetObserverForTesting({});
}

// The words the parser skipped, for the line that says why no target was
// taken: a long option as written, an unknown letter alone even inside a
// cluster (never the word before it), a long option without its value.
TEST(HostArgumentsTest, SkippedOptionsAreNamedAsWritten) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--pipe", "R", "W", "--taget", "X"}, {"--taget"}},
      {{"--pipe", "R", "W", "--target", "X", "-zq"}, {"-z", "-q"}},
      {{"--pipe", "R", "W", "--bogus=1", "--library"}, {"--bogus=1", "--library"}},
      {{"--pipe", "R", "W", "--t", "X", "-t"}, {}},
  };
  for (const auto& [args, skipped] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> words = {"tqh"};
    words.insert(words.end(), args.begin(), args.end());
    Argv argv(words);
    EXPECT_EQ(TQHostArguments::parse(argv.argc(), argv.argv()).skipped, skipped);
  }
}

// --help, -h and --version count only as the one argument.
TEST(HostArgumentsTest, HelpAndVersionOnlyAlone) {
  using Request = TQHostArguments::Request;
  const std::vector<std::pair<std::vector<std::string>, Request>> cases = {
      {{"tqh", "--help"}, Request::Help},
      {{"tqh", "-h"}, Request::Help},
      {{"tqh", "--version"}, Request::Version},
      {{"tqh", "--help", "x"}, Request::Run},
      {{"tqh", "--HELP"}, Request::Run},
      {{"tqh", "--pipe", "R", "W", "--version"}, Request::Run},
  };
  for (const auto& [words, request] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    Argv argv(words);
    EXPECT_EQ(TQHostArguments::parse(argv.argc(), argv.argv()).request, request);
  }
}

}  // namespace
