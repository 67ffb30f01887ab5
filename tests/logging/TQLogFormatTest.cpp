// The formatter of the log call, and the log call inside one process: the
// gathering of arguments, the test observer, and the promise that a call
// above both thresholds formats and converts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/TQLogging.h"

namespace {

// This process logs with both thresholds at 0: no preferences, no marker,
// no system log. Set before any test can make the first log call.
[[maybe_unused]] const bool kQuietEnvironment = [] {
  ::setenv("TQ_PREFERENCES_DIR", "/nonexistent/tq-log-format-test", 1);
  ::setenv("TQ_INTERNAL_MARKER", "/nonexistent/tq-log-format-test-marker", 1);
  ::setenv("TQ_SYSLOG_SOCKET", "/nonexistent/tq-log-format-test.sock", 1);
  // The value is of no interest. The variable exists so that its initializer runs the setenv calls
  // during static initialization.
  return true;
}();

// An object with a description() method, passed below by value, by pointer and in a shared_ptr.
struct Described {
  std::string text;
  std::string description() const { return text; }
};

// The counter lives outside the object, so copies made while arguments are gathered all add to the
// same total, and the const method can still count.
struct Counting {
  std::atomic<int>* calls;
  std::string description() const {
    ++*calls;
    return "counted";
  }
};

const Described kDescribed{"described text"};
// 0x00 shows that leading zeros are kept, and 0xff that a byte is not sign-extended: the text must
// be "<00ff10>".
const uint8_t kBytes[] = {0x00, 0xff, 0x10};
// A null with the type const char*, which may take another conversion to TQLogArg than a bare
// nullptr does.
const char* const kNullText = nullptr;
const int kSomeInt = 5;

struct FormatCase {
  const char* format;
  std::vector<TQLogArg> args;
  std::string expected;
};

std::string show(const FormatCase& c) {
  return std::string("format \"") + (c.format ? c.format : "<null>") + "\"";
}

TEST(TQLogFormat, ConversionsFlagsWidthAndPrecision) {
  // A negative width passed through "*" means left alignment, as in printf: -4 with 7 gives "7
  // ". "%c" takes a code point and writes UTF-8, so 0xE9 becomes the two bytes c3 a9. The "'" flag
  // is accepted but groups no digits.
  const std::vector<FormatCase> cases = {
      {"plain text", {}, "plain text"},
      {"%d", {42}, "42"},
      {"%i", {-7}, "-7"},
      {"%5d|", {42}, "   42|"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {-42}, "-0042"},
      {"%+d % d", {5, 5}, "+5  5"},
      {"%.3d", {7}, "007"},
      {"%u", {3u}, "3"},
      {"%x %X %#x", {255, 255, 255}, "ff FF 0xff"},
      {"%o %#o", {8, 8}, "10 010"},
      {"%c%c", {'o', 'k'}, "ok"},
      {"%3c|%-3c|", {'x', 'y'}, "  x|y  |"},
      {"%c", {0xE9}, "\xc3\xa9"},
      {"%s", {"text"}, "text"},
      {"%8s|%-4s|", {"ab", "ab"}, "      ab|ab  |"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%f", {1.5}, "1.500000"},
      {"%.2f", {3.14159}, "3.14"},
      {"%8.3f|", {3.14159}, "   3.142|"},
      {"%e", {12345.678}, "1.234568e+04"},
      {"%g %G", {0.0001, 1e-10}, "0.0001 1E-10"},
      {"%a", {1.0}, "0x1p+0"},
      {"%%", {}, "%"},
      {"100%% of %d", {3}, "100% of 3"},
      {"%*d|", {5, 42}, "   42|"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%*d|", {-4, 7}, "7   |"},
      {"%.*s", {2, "abcdef"}, "ab"},
      {"%.*f", {1, 2.75}, "2.8"},
      {"%'d", {1234}, "1234"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
}

// The argument's own type decides how it is read: a length modifier cannot
// make the formatter read more or fewer bits than were passed.
TEST(TQLogFormat, ArgumentTypeDecidesNotTheLengthModifier) {
  // Cutting to the modifier's size would turn 300 into 44 for "%hhd" and 70000 into 4464 for
  // "%hd". Negative values are widened to 64 bits before an unsigned conversion, so an int8_t of
  // -1 prints sixteen f's. An argument that does not suit the conversion is printed in its own
  // form, as 2.5 is for "%d".
  const std::vector<FormatCase> cases = {
      {"%hhd", {300}, "300"},
      {"%hd", {70000}, "70000"},
      {"%ld %lld %jd %zd %td", {1, 2, 3, 4, 5}, "1 2 3 4 5"},
      {"%lu", {size_t{3}}, "3"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%u", {-1}, "18446744073709551615"},
      {"%x", {int8_t{-1}}, "ffffffffffffffff"},
      {"%Lf", {0.5}, "0.500000"},
      {"%f", {3}, "3.000000"},
      {"%d", {2.5}, "2.5"},
      {"%x", {"text"}, "text"},
      {"%s", {42}, "42"},
      {"%s", {true}, "YES"},
      {"%d", {kNullText}, "(null)"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
}

TEST(TQLogFormat, ObjectConversionGivesTextForms) {
  const Plist null;
  const Plist text = PlistValue::string("hello");
  const Plist dict = PlistValue::dictionary({{"Key", PlistValue::integer(1)}});
  const std::shared_ptr<Described> noObject;
  const auto shared = std::make_shared<Described>(Described{"shared"});
  const std::optional<std::string> someText = std::string("error text");
  const std::optional<std::string> noText;
  // The dictionary is compared with its own describe(), so this test does not fix that layout.
  // Width and precision apply to the finished text: "right" in 12 columns gets seven spaces before
  // it, and "cut here" with precision 3 leaves "cut".
  const std::vector<FormatCase> cases = {
      {"%@", {kDescribed}, "described text"},
      {"%@", {&kDescribed}, "described text"},
      {"%@", {shared}, "shared"},
      {"%@", {noObject}, "(null)"},
      {"%@", {nullptr}, "(null)"},
      {"%@", {kNullText}, "(null)"},
      {"%@", {null}, "(null)"},
      {"%@", {someText}, "error text"},
      {"%@", {noText}, "(null)"},
      {"%@", {text}, "hello"},
      {"%@", {*text}, "hello"},
      {"%@", {text.get()}, "hello"},
      {"%@", {dict}, dict->describe()},
      {"%@", {"plain"}, "plain"},
      {"%@ %@ %@", {42, 2u, 0.5}, "42 2 0.5"},
      {"%@", {std::span<const uint8_t>(kBytes)}, "<00ff10>"},
      {"%@ %@", {true, false}, "YES NO"},
      {"%12@|%-8@|%.3@", {"right", "left", "cut here"}, "       right|left    |cut"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
}

TEST(TQLogFormat, PointersPrintTheirAddressNeverAYesOrNo) {
  const int* p = &kSomeInt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  EXPECT_EQ(TQLogFormat("%p", std::vector<TQLogArg>{p}), buf);
  EXPECT_EQ(TQLogFormat("%@", std::vector<TQLogArg>{p}), buf);
  const void* v = p;
  EXPECT_EQ(TQLogFormat("%p", std::vector<TQLogArg>{v}), buf);
  const int* none = nullptr;
  EXPECT_EQ(TQLogFormat("%p", std::vector<TQLogArg>{none}), "(null)");
}

TEST(TQLogFormat, MissingArgumentsPrintNull) {
  const std::vector<FormatCase> cases = {
      {"%s", {}, "(null)"},  {"%d %d", {1}, "1 (null)"}, {"%@|%8d|", {}, "(null)|  (null)|"},
      {"%*d", {}, "(null)"}, {"%.*s", {3}, "(null)"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
  EXPECT_EQ(TQLogFormat(nullptr, {}), "(null)");
}

// %n would write through a pointer in printf; here it is shown as written
// and takes no argument. Unknown and unfinished conversions likewise.
TEST(TQLogFormat, PercentNAndUnknownConversionsAreShownLiterally) {
  int target = 1234;
  // In the second row "%n" leaves the 9 for the "%d" that follows. Width and length letters are
  // part of what is shown, as in "%5lln".
  const std::vector<FormatCase> cases = {
      {"%n", {&target}, "%n"},
      {"a%nb%d", {9}, "a%nb9"},
      {"%5lln|", {}, "%5lln|"},
      {"%k %d", {3}, "%k 3"},
      {"ends with %", {}, "ends with %"},
      {"ends with %-0", {}, "ends with %-0"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
  EXPECT_EQ(target, 1234);
}

TEST(TQLogFormat, ArgumentTextIsNeverReadAsAFormat) {
  // Inserted text is not scanned again; otherwise the "%s" inside the first argument would take
  // the second one.
  EXPECT_EQ(TQLogFormat("%s|%@", std::vector<TQLogArg>{"%n%s%d", "%@"}), "%n%s%d|%@");
}

// A value from the device, the parent or the broker cannot end the line,
// start a forged one or act on a terminal: each control byte it carries
// is shown as \xNN, whatever the conversion. The format's own text, the
// fixed part of a line, stays as written.
TEST(TQLogFormat, ControlBytesInArgumentsAreShownAsEscapes) {
  const Described forged{"Reply>\nTQH|Lost connection to parent\r\x1b[2J"};
  const Plist name = PlistValue::string("x\ny");
  const std::string returnTabDelete("a\rb\tc\x7f\x01");  // outlives the cases, which borrow it
  const std::vector<FormatCase> cases = {
      {"Got notification %@", {"wake\nTQH|forged"}, "Got notification wake\\x0aTQH|forged"},
      {"%s", {returnTabDelete}, "a\\x0db\\x09c\\x7f\\x01"},
      {"Relaying %@", {forged}, "Relaying Reply>\\x0aTQH|Lost connection to parent\\x0d\\x1b[2J"},
      {"%@", {name}, "x\\x0ay"},
      {"%c|%c", {10, 'A'}, "\\x0a|A"},
      {"%8s|", {"\n"}, "    \\x0a|"},
      {"%.2s", {"\n\n\n"}, "\\x0a\\x0a"},
      // Bytes other than the controls pass as they are, UTF-8 included.
      {"%s", {"caf\xc3\xa9 \\ \"q\""}, "caf\xc3\xa9 \\ \"q\""},
      // A control byte in the format itself is the caller's and stays.
      {"fixed\ttext %d", {1}, "fixed\ttext 1"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(TQLogFormat(c.format, c.args), c.expected) << show(c);
}

TEST(TQLogFormat, PrecisionNeverSplitsAUtf8Character) {
  // "é" is two bytes: one byte of precision keeps none of it.
  EXPECT_EQ(
      TQLogFormat("%.1s|%.2s|%.3s", std::vector<TQLogArg>{"\xc3\xa9", "\xc3\xa9", "a\xc3\xa9"}),
      "|\xc3\xa9|a\xc3\xa9");
}

TEST(TQLogFormat, HugeWidthIsHeldToABound) {
  // The width does not fit in 64 bits, so reading its digits must not wrap around. The result is
  // 65535 spaces and the digit, 65536 bytes in all.
  const std::string out = TQLogFormat("%99999999999999999999d", std::vector<TQLogArg>{1});
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_EQ(out.back(), '1');
}

TEST(TQLogCategories, TableByIndex) {
  const std::vector<std::string> expected = {"Unspecified", "TQFramework", "TQC",       "DM",
                                             "TQH",         "TQWakeup",    "TQSettings"};
  ASSERT_EQ(std::size(TQLogCategoryNames), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(TQLogCategoryNames[i], expected[i]) << i;
  EXPECT_STREQ(kTQLogCategoryFramework, "TQFramework");
  EXPECT_STREQ(kTQLogCategoryHost, "TQH");
}

// Installs an observer for one test and removes it after.
class Observed : public ::testing::Test {
 protected:
  void SetUp() override {
    TQLogSetObserverForTesting([this](const TQLogRecord& r) {
      std::lock_guard<std::mutex> lock(_mutex);
      _records.push_back({r.file ? r.file : "", r.function ? r.function : "", r.line, r.category,
                          r.level, std::string(r.message)});
    });
  }
  void TearDown() override { TQLogSetObserverForTesting({}); }

  struct Seen {
    std::string file, function;
    int line;
    std::string category;
    int level;
    std::string message;
  };
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<Seen> records() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }

 private:
  std::mutex _mutex;
  std::vector<Seen> _records;
};

TEST_F(Observed, TQLogGathersItsArgumentsForOneFormatting) {
  const std::string owned = "owned";
  TQLog("/a/b/File.cpp", "someFunction", 12, kTQLogCategoryHost, 6, "%s %d %@ %lu %@", owned, -3,
        kDescribed, size_t{9}, nullptr);
  const std::vector<Seen> seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].file, "/a/b/File.cpp");
  EXPECT_EQ(seen[0].function, "someFunction");
  EXPECT_EQ(seen[0].line, 12);
  EXPECT_EQ(seen[0].category, "TQH");
  EXPECT_EQ(seen[0].level, 6);
  EXPECT_EQ(seen[0].message, "owned -3 described text 9 (null)");
}

TEST_F(Observed, NullCategoryIsUnspecifiedAndTheMacroNamesTheCallSite) {
  // Must stay directly above the TQLOG line, or the expected line number is off.
  const int line = __LINE__ + 1;
  TQLOG(nullptr, 7, "no arguments");
  const std::vector<Seen> seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].category, "Unspecified");
  EXPECT_EQ(seen[0].message, "no arguments");
  EXPECT_EQ(seen[0].line, line);
  // GoogleTest compiles the body of a test into a method with this name.
  EXPECT_EQ(seen[0].function, "TestBody");
  EXPECT_NE(seen[0].file.find("TQLogFormatTest.cpp"), std::string::npos);
}

// With both thresholds at 0, a call at level 1 or more is dropped before any
// argument is described. The observed call afterwards shows that the same
// call does describe its arguments when it is formatted.
TEST(TQLogThresholds, CallAboveBothThresholdsConvertsNothing) {
  // The test means something only at these thresholds, which rest on the environment set at the
  // top, so any other value ends it here.
  ASSERT_EQ(TQLogGetLogLevel(), 0);
  ASSERT_EQ(TQLogGetOutputLevel(), 0);
  std::atomic<int> calls{0};
  const Counting counting{&calls};
  for (int level : {1, 3, 4, 6, 7}) {
    TQLog("f.cpp", "fn", 1, kTQLogCategoryHost, level, "%@ %@", counting, counting);
    // Building the TQLogArg by hand checks that wrapping an object does not describe it either,
    // and that TQLogv drops the call just as TQLog does.
    const TQLogArg args[] = {counting};
    TQLogv("f.cpp", "fn", 1, kTQLogCategoryHost, level, "%@", args);
  }
  EXPECT_EQ(calls.load(), 0);

  std::string message;
  // An installed observer makes the call format its line even at level 7 with both thresholds at
  // 0. The count of 2 is one description for each "%@".
  TQLogSetObserverForTesting([&](const TQLogRecord& r) { message = r.message; });
  TQLog("f.cpp", "fn", 1, kTQLogCategoryHost, 7, "%@ %@", counting, counting);
  TQLogSetObserverForTesting({});
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(message, "counted counted");
}

TEST(TQLogThresholds, ObserverChangesWhileThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !stop.load() || i < 200; ++i)
        TQLOG(kTQLogCategoryHost, 6, "thread %d line %d", t, i);
    });
  }
  for (int round = 0; round < 50 || seen.load() == 0; ++round) {
    TQLogSetObserverForTesting([&](const TQLogRecord& r) {
      if (r.message.starts_with("thread ")) ++seen;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    TQLogSetObserverForTesting({});
  }
  stop = true;
  for (std::thread& th : loggers) th.join();
  const int afterRemoval = seen.load();
  TQLOG(kTQLogCategoryHost, 6, "thread after");
  EXPECT_EQ(seen.load(), afterRemoval);
  EXPECT_GT(afterRemoval, 0);
}

}  // namespace
