// The preferences store against real files: where the folder is, the strict
// integers of the shared domain, the lenient ones of the program's own, and
// the internal-install marker.
#include "platform/prefs/Preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "LogTestSupport.h"

namespace {

using logtest::TempDir;

// Sets or removes environment variables for one test and restores them after.
class ScopedEnv {
 public:
  // The old value is saved only on the first call for a name, so setting the same name twice still
  // restores what stood before the test. A null value removes the variable.
  void set(const std::string& name, const char* value) {
    if (!_saved.count(name)) {
      const char* old = std::getenv(name.c_str());
      _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A name saved as nullopt was absent before, so it is removed again. Setting it to "" instead
  // would leave it present for later tests.
  ~ScopedEnv() {
    for (const auto& [name, value] : _saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> _saved;
};

// Gives each test its own preferences folder. Members are destroyed in reverse order, so _env
// restores the variable before _dir goes away; keep _env declared last.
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
  // The first variable that is set and not empty decides: "/p" is used as it stands,
  // XDG_CONFIG_HOME gets "/tenquil" added and HOME gets "/.config/tenquil". The fourth row shows
  // that "" counts as unset, the last that no variable at all gives an empty path.
  const std::vector<Case> cases = {
      {"/p", "/x", "/h", "/p"},
      {nullptr, "/x", "/h", "/x/tenquil"},
      {nullptr, nullptr, "/h", "/h/.config/tenquil"},
      {"", "", "/h", "/h/.config/tenquil"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the real environment is back before the next row is set up.
    ScopedEnv env;
    env.set("TQ_PREFERENCES_DIR", c.prefs);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(Preferences::directory(), c.expected)
        << (c.prefs ? c.prefs : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST_F(PreferencesFiles, SharedDomainTakesOnlyWholeDecimalIntegers) {
  struct Case {
    const char* value;
    std::optional<int64_t> expected;
  };
  // Out-of-range numbers are refused here, not held at the bound: 9223372036854775807 is accepted
  // and one more gives nullopt. Leading zeros stay decimal, so "007" is 7.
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
    // The line for Other comes first, so the lookup has to pass over a key that does not match.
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
  // Leading blanks, one sign and then digits are read, up to the first other character: "3.9"
  // gives 3. In " - 5" a space follows the sign, so there are no digits and the result is 0.
  // Numbers too large are held at the nearest 64-bit bound.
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
  for (const Case& c : cases) EXPECT_EQ(Preferences::integerValue(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST_F(PreferencesFiles, OwnDomainValuesAreTrimmedText) {
  // Only the first "=" splits a line, so the second one stays in the value. The carriage return is
  // trimmed along with the blanks.
  _dir.write("tqh.conf",
             "# a comment = 1\n"
             "\n"
             "  Name\t=   some value with = inside  \r\n"
             "Empty =\n"
             "no equals sign\n"
             " = no key\n");
  EXPECT_EQ(Preferences::appValue("Name"), "some value with = inside");
  // A key with nothing after "=" is present with an empty value, which differs from the nullopt of
  // an absent key.
  EXPECT_EQ(Preferences::appValue("Empty"), "");
  EXPECT_EQ(Preferences::appValue("# a comment"), std::nullopt);
  EXPECT_EQ(Preferences::appValue("no equals sign"), std::nullopt);
  // The " = no key" line must not become an entry under the empty name.
  EXPECT_EQ(Preferences::appValue(""), std::nullopt);
  EXPECT_EQ(Preferences::appValue("Absent"), std::nullopt);
  // The shared domain is another file.
  EXPECT_EQ(Preferences::globalInteger("Name"), std::nullopt);
}

TEST_F(PreferencesFiles, MissingFolderOrFileIsAnEmptyDomain) {
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
  EXPECT_EQ(Preferences::globalInteger("Key"), std::nullopt);
  // Until here the folder existed without files; now the folder itself is missing, and the answers
  // must be the same.
  _env.set("TQ_PREFERENCES_DIR", (_dir.path() + "/no/such/folder").c_str());
  EXPECT_EQ(Preferences::appValue("Key"), std::nullopt);
  EXPECT_EQ(Preferences::globalInteger("Key"), std::nullopt);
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
  // A directory is enough as the marker; it need not be a regular file.
  std::filesystem::create_directory(dir.path() + "/marker");
  EXPECT_TRUE(Preferences::internalMarkerExists());
  env.set("TQ_INTERNAL_MARKER", dir.path().c_str());
  EXPECT_TRUE(Preferences::internalMarkerExists());
}

}  // namespace
