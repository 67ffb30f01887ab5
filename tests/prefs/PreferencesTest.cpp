// The preferences store against real files: where the folder is, the strict
// integers of the shared domain, the lenient ones of the program's own,
// comments after values, files that are not read (and the line that says
// so), and the internal-install marker.
#include "platform/prefs/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"

namespace {

using logtest::ScopedEnv;
using testsupport::TempDir;

// Sends this process's standard error to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : _path(std::move(path)) {
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~StderrCapture() { restore(); }
  // Restores standard error and gives what was written meanwhile.
  std::string text() {
    restore();
    std::ifstream in(_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
    _saved = -1;
  }
  const std::string _path;
  int _saved = -1;
};

class PreferencesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    _env.set("TQ_PREFERENCES_DIR", _dir.path().c_str());
  }
  TempDir _dir;
  ScopedEnv _env;
};

TEST(Preferences, DirectoryFromTheEnvironment) {
  struct Case {
    const char *prefs, *xdg, *home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/p", "/x", "/h", "/p"},
      {nullptr, "/x", "/h", "/x/tenquil"},
      {nullptr, nullptr, "/h", "/h/.config/tenquil"},
      {"", "", "/h", "/h/.config/tenquil"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("TQ_PREFERENCES_DIR", c.prefs);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(Preferences::directory(), c.expected)
        << (c.prefs ? c.prefs : "-") << " " << (c.xdg ? c.xdg : "-") << " "
        << (c.home ? c.home : "-");
  }
}

TEST_F(PreferencesFiles, SharedDomainTakesOnlyWholeDecimalIntegers) {
  struct Case {
    const char* value;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"7", 7},
      {"-3", -3},
      {"+4", 4},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"4x", std::nullopt},
      {"x4", std::nullopt},
      {"1.5", std::nullopt},
      {"4 4", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    _dir.write("global.conf", std::string("Other = 1\nKey = ") + c.value + "\n");
    EXPECT_EQ(Preferences::globalInteger("Key"), c.expected) << "\"" << c.value << "\"";
  }
  EXPECT_EQ(Preferences::globalInteger("Absent"), std::nullopt);
}

TEST(Preferences, IntegerValueOfAnyText) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"  \t42abc", 42},
      {"-17 apples", -17},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {" - 5", 0},
      {"3.9", 3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-123456789012345678901234", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Preferences::integerValue(c.text), c.expected) << "\"" << c.text << "\"";
}

// A count of bytes is taken whole, with its unit of 1024, or not at all:
// never as the leading digits of what was written.
TEST(Preferences, ByteSizeValueTakesUnitsOf1024OrNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
    bool outOfRange = false;
  };
  const std::vector<Case> cases = {
      {"67108864", 67108864},
      {"64MiB", 64 << 20},
      {"64M", 64 << 20},
      {"64 MiB", 64 << 20},
      {" 64mib ", 64 << 20},
      {"16KiB", 16 << 10},
      {"16k", 16 << 10},
      {"2GiB", int64_t{2} << 30},
      {"2G", int64_t{2} << 30},
      {"0", 0},
      {"0K", 0},
      {"9223372036854775807", kMax},
      {"8589934591G", (int64_t{8589934591}) << 30},
      // Refused: a unit whose meaning varies, a fraction, a sign, words.
      {"64MB", std::nullopt},
      {"64 kB", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"+64", std::nullopt},
      {"64 MiB extra", std::nullopt},
      {"64MiBs", std::nullopt},
      {"64iB", std::nullopt},
      {"MiB", std::nullopt},
      {"", std::nullopt},
      {"0x40", std::nullopt},
      {"9223372036854775808", std::nullopt, true},
      {"8589934592G", std::nullopt, true},
      {"99999999999999999999999K", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    bool outOfRange = !c.outOfRange;
    EXPECT_EQ(Preferences::byteSizeValue(c.text, &outOfRange), c.expected);
    EXPECT_EQ(outOfRange, c.outOfRange);
    EXPECT_EQ(Preferences::byteSizeValue(c.text), c.expected);
  }
}

TEST_F(PreferencesFiles, OwnDomainValuesAreTrimmedText) {
  _dir.write("tqh.conf",
             "# a comment = 1\n"
             "\n"
             "  Name\t=   some value with = inside  \r\n"
             "Empty =\n"
             "no equals sign\n"
             " = no key\n");
  EXPECT_EQ(Preferences::appValue("Name"), "some value with = inside");
  EXPECT_EQ(Preferences::appValue("Empty"), "");
  EXPECT_EQ(Preferences::appValue("# a comment"), std::nullopt);
  EXPECT_EQ(Preferences::appValue("no equals sign"), std::nullopt);
  EXPECT_EQ(Preferences::appValue(""), std::nullopt);
  EXPECT_EQ(Preferences::appValue("Absent"), std::nullopt);
  // The shared domain is another file.
  EXPECT_EQ(Preferences::globalInteger("Name"), std::nullopt);
}

TEST_F(PreferencesFiles, MissingFolderOrFileIsAnEmptyDomain) {
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
  EXPECT_EQ(Preferences::globalInteger("Key"), std::nullopt);
  _env.set("TQ_PREFERENCES_DIR", (_dir.path() + "/no/such/folder").c_str());
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
  EXPECT_EQ(Preferences::globalInteger("Key"), std::nullopt);
}

// A "#" after the "=" starts a comment in both files; the rest of each
// domain's rules hold for what comes before it.
TEST_F(PreferencesFiles, CommentAfterAValueInBothDomains) {
  struct Case {
    const char* value;
    std::optional<int64_t> shared;
    std::optional<std::string> own;
  };
  const std::vector<Case> cases = {
      {"6 # note", 6, "6"},
      {"6# note", 6, "6"},
      {"-3\t#", -3, "-3"},
      {"6 # note # more", 6, "6"},
      {"# nothing before", std::nullopt, ""},
      {"4 4 # inner space", std::nullopt, "4 4"},
      {"4x # not digits alone", std::nullopt, "4x"},
      {"some text # said", std::nullopt, "some text"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("Key = ") + c.value + "\n";
    _dir.write("global.conf", text);
    _dir.write("tqh.conf", text);
    EXPECT_EQ(Preferences::globalInteger("Key"), c.shared) << "\"" << c.value << "\"";
    EXPECT_EQ(Preferences::appValue("Key"), c.own) << "\"" << c.value << "\"";
  }
  // A "#" in a key is part of the key; only a whole line starting with one
  // is a comment line.
  _dir.write("tqh.conf", "A#B = 1\n  # Key = 2\n");
  EXPECT_EQ(Preferences::appValue("A#B"), "1");
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
}

// Only a regular file of at most 64 KiB is read. Anything else is an empty
// domain with one line on standard error that names the file and says why,
// however often it is looked at; a missing file says nothing.
TEST_F(PreferencesFiles, FilesThatAreNotReadAreEmptyDomainsWithOneLine) {
  const std::string key = "Key = 5\n";
  const auto writeFile = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;  // empty: the file is read (or missing) and nothing is said
    std::optional<int64_t> value;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file but a FIFO", std::nullopt},
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file but a character device", std::nullopt},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "cannot be read: Is a directory", std::nullopt},
      {"link to itself", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       "cannot be read: Too many levels of symbolic links", std::nullopt},
      {"1 GB sparse file",
       [&](const std::string& p) {
         writeFile(p, key);
         std::filesystem::resize_file(p, uint64_t{1} << 30);
       },
       "larger than 65536 bytes (1073741824)", std::nullopt},
      {"64 KiB and one byte",
       [&](const std::string& p) { writeFile(p, std::string(65536 - key.size() + 1, '\n') + key); },
       "larger than 65536 bytes (65537)", std::nullopt},
      {"64 KiB",
       [&](const std::string& p) { writeFile(p, std::string(65536 - key.size(), '\n') + key); }, "",
       5},
      {"missing", [](const std::string&) {}, "", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every case has a file of its own: the line is said once per file.
    const std::string folder = _dir.file("case-" + std::to_string(i));
    const std::string path = folder + "/global.conf";
    std::filesystem::create_directory(folder);
    c.make(path);
    _env.set("TQ_PREFERENCES_DIR", folder.c_str());
    StderrCapture err(_dir.file("stderr"));
    EXPECT_EQ(Preferences::globalInteger("Key"), c.value);
    EXPECT_EQ(Preferences::globalInteger("Key"), c.value);
    EXPECT_EQ(err.text(),
              c.why.empty() ? "" : "Preferences: ignoring " + path + ": " + c.why + "\n");
  }
}

// A file that exists but may not be read. The superuser reads it all the
// same, so the case only has a meaning for other users.
TEST_F(PreferencesFiles, FileWithoutReadPermissionIsSaidToBeUnreadable) {
  _dir.write("tqh.conf", "Key = 5\n");
  ASSERT_EQ(::chmod(_dir.file("tqh.conf").c_str(), 0), 0);
  const std::string expected =
      "Preferences: ignoring " + _dir.file("tqh.conf") + ": cannot be read: Permission denied\n";
  if (::geteuid() != 0) {
    StderrCapture err(_dir.file("stderr"));
    EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
    EXPECT_EQ(err.text(), expected);
    return;
  }
  // The superuser reads any file: the same check in a forked child that
  // has given up the superuser's rights for those of "nobody" (the folder
  // opened to it, so that it can reach the file and write its capture).
  ASSERT_EQ(::chmod(_dir.path().c_str(), 0777), 0);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        StderrCapture err(_dir.file("stderr"));
        const bool empty = Preferences::appValue("Key") == std::nullopt;
        const bool said = err.text() == expected;
        std::_Exit(empty && said ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A path with a line break in it still makes one line.
TEST_F(PreferencesFiles, ControlBytesOfThePathAreShownEscaped) {
  const std::string folder = _dir.file("two\nlines");
  std::filesystem::create_directories(folder + "/tqh.conf");
  _env.set("TQ_PREFERENCES_DIR", folder.c_str());
  StderrCapture err(_dir.file("stderr"));
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
  EXPECT_EQ(err.text(), "Preferences: ignoring " + _dir.file("two\\x0alines") +
                            "/tqh.conf: cannot be read: Is a directory\n");
}

// A line that cannot be used as it stands is said on standard error, with
// the file, the line number and what is wrong, once however often the file
// is read; what the line means is unchanged.
TEST_F(PreferencesFiles, LinesThatCannotBeUsedAreSaidOnce) {
  const std::string kAppKeys =
      "tqh.conf takes TQInFlightLimit, TQLogLevel, TQOutputLevel, TQQueueLimit, TQTraceBodies, "
      "TQTraceFile";
  const std::string kGlobalKeys = "global.conf takes TQLogLevel, TQOutputLevel";
  struct Case {
    const char* file;
    const char* line;
    std::string why;                 // empty: nothing is said
    std::optional<int64_t> shared;   // globalInteger("TQOutputLevel") with the line in global.conf
    std::optional<std::string> own;  // appValue("TQOutputLevel") with the line in tqh.conf
  };
  const std::vector<Case> cases = {
      {"global.conf", "TQOutputLevel = 6 # info", "", 6, {}},
      {"tqh.conf", "TQOutputLevel = 6 # info", "", {}, "6"},
      {"tqh.conf", "TQQueueLimit = 1048576", "", {}, {}},
      {"tqh.conf", "TQQueueLimit = 64MiB", "", {}, {}},
      {"tqh.conf", "TQInFlightLimit = 16 M # each way", "", {}, {}},
      {"tqh.conf",
       "TQQueueLimit = 64MB",
       "TQQueueLimit = \"64MB\" is not a size in bytes (digits, then optionally K, M or G, or KiB, "
       "MiB or GiB, units "
       "of 1024); not used, the default stays",
       {},
       {}},
      {"tqh.conf",
       "TQInFlightLimit = 1.5G",
       "TQInFlightLimit = \"1.5G\" is not a size in bytes (digits, then optionally K, M or G, or "
       "KiB, MiB or GiB, "
       "units of 1024); not used, the default stays",
       {},
       {}},
      {"tqh.conf",
       "TQQueueLimit = 0",
       "TQQueueLimit = \"0\" is not a positive size; not used, the default stays",
       {},
       {}},
      {"tqh.conf",
       "TQQueueLimit = 9999999999G",
       "TQQueueLimit = \"9999999999G\" is beyond the signed 64-bit range; not used, the default "
       "stays",
       {},
       {}},
      {"tqh.conf", "TQTraceFile = /var/tmp/tqh-trace.jsonl", "", {}, {}},
      {"global.conf",
       "TQOutputLevel: 6",
       "not KEY = VALUE; the line is not used (write TQOutputLevel = 6)",
       {},
       {}},
      {"tqh.conf",
       "TQOutputLevel 6",
       "not KEY = VALUE; the line is not used (write TQOutputLevel = 6)",
       {},
       {}},
      {"tqh.conf", "just words", "not KEY = VALUE; the line is not used", {}, {}},
      {"tqh.conf", "= 6", "no key before \"=\"; the line is not used", {}, {}},
      {"global.conf",
       "TQOutputLevel = 0x7",
       "TQOutputLevel = \"0x7\" is not a whole decimal number; not used, the next source decides",
       {},
       {}},
      {"tqh.conf",
       "TQOutputLevel = 0x7",
       "TQOutputLevel = \"0x7\" is not a whole decimal number; read as 0",
       {},
       "0x7"},
      {"tqh.conf",
       "TQOutputLevel = 6 apples",
       "TQOutputLevel = \"6 apples\" is not a whole decimal number; read as 6",
       {},
       "6 apples"},
      {"global.conf",
       "TQOutputLevel = 99999999999999999999",
       "TQOutputLevel = \"99999999999999999999\" is outside the signed 64-bit range; not used, the "
       "next source decides",
       {},
       {}},
      {"tqh.conf",
       "TQOutputLevl = 6",
       "unknown key \"TQOutputLevl\" (did you mean TQOutputLevel?); " + kAppKeys,
       {},
       {}},
      {"global.conf",
       "tqloglevel = 6",
       "unknown key \"tqloglevel\" (did you mean TQLogLevel?); " + kGlobalKeys,
       {},
       {}},
      {"tqh.conf", "Colour = blue", "unknown key \"Colour\"; " + kAppKeys, {}, {}},
      {"global.conf",
       "TQQueueLimit = 5",
       "unknown key \"TQQueueLimit\": it is read from tqh.conf only; " + kGlobalKeys,
       {},
       {}},
      {"global.conf", "TQSomething = 5", "unknown key \"TQSomething\"; " + kGlobalKeys, {}, {}},
      // The shared file holds other programs' keys and lines too.
      {"global.conf", "AppleLanguages = en", "", {}, {}},
      {"global.conf", "[section]", "", {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    // A folder for each case: a line is said once per file in the process.
    const std::string folder = _dir.file("case-" + std::to_string(i));
    std::filesystem::create_directory(folder);
    _env.set("TQ_PREFERENCES_DIR", folder.c_str());
    const std::string path = folder + "/" + c.file;
    std::ofstream(path) << "# line 1\n\n" << c.line << "\n";
    StderrCapture err(_dir.file("stderr"));
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(Preferences::globalInteger("TQOutputLevel"), c.shared);
      EXPECT_EQ(Preferences::appValue("TQOutputLevel"), c.own);
    }
    EXPECT_EQ(err.text(), c.why.empty() ? "" : "Preferences: " + path + ":3: " + c.why + "\n");
  }
}

// The same line changed is said again; the same problem on another line too.
TEST_F(PreferencesFiles, AChangedLineIsSaidAgain) {
  StderrCapture err(_dir.file("stderr"));
  _dir.write("tqh.conf", "TQLogLevl = 1\n");
  EXPECT_EQ(Preferences::appValue("TQLogLevel"), std::nullopt);
  _dir.write("tqh.conf", "TQLogLevl = 2\nTQLogLevl = 2\n");
  EXPECT_EQ(Preferences::appValue("TQLogLevel"), std::nullopt);
  const std::string path = _dir.file("tqh.conf");
  const std::string why =
      ": unknown key \"TQLogLevl\" (did you mean TQLogLevel?); tqh.conf takes TQInFlightLimit, "
      "TQLogLevel, TQOutputLevel, TQQueueLimit, TQTraceBodies, TQTraceFile\n";
  EXPECT_EQ(err.text(), "Preferences: " + path + ":1" + why + "Preferences: " + path + ":1" + why +
                            "Preferences: " + path + ":2" + why);
}

TEST_F(PreferencesFiles, EveryCallReadsTheFileAgain) {
  _dir.write("tqh.conf", "Key = 1\n");
  EXPECT_EQ(Preferences::appValue("Key"), "1");
  _dir.write("tqh.conf", "Key = 2\n");
  EXPECT_EQ(Preferences::appValue("Key"), "2");
}

TEST(Preferences, InternalMarkerAtTheNamedPath) {
  TempDir dir;
  ScopedEnv env;
  env.set("TQ_INTERNAL_MARKER", (dir.path() + "/marker").c_str());
  EXPECT_FALSE(Preferences::internalMarkerExists());
  std::filesystem::create_directory(dir.path() + "/marker");
  EXPECT_TRUE(Preferences::internalMarkerExists());
  env.set("TQ_INTERNAL_MARKER", dir.path().c_str());
  EXPECT_TRUE(Preferences::internalMarkerExists());
}

}  // namespace
