// Interop with Python's plistlib, both ways and for every type: what our
// writer makes, plistlib reads as the same value, and what plistlib writes,
// our reader reads as the same value. tests/plist/plistlib_bridge.py runs
// plistlib in a child process; both sides compare canonical forms that tell
// every type, every bit of a real and every shared container apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "plist/PlistTestSupport.h"
#include "support/TempDir.h"

using namespace plisttest;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Must stay constexpr: uint64_t{kMax} in cases() is a brace conversion from a signed type, which
// compiles only for a constant that fits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One value in two notations, C++ and Python. The name is also the stem of the case's files and
// the key of its output line, so it must be unique and hold no tab or slash.
struct Case {
  std::string name;
  Plist value;
  // Goes on one line of cases.txt, so it may hold no raw newline; the doubled backslashes below
  // leave the escapes for Python to decode.
  std::string python;  // the same value as a Python expression
};

std::vector<Case> cases() {
  Bytes allBytes(256);
  for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<uint8_t>(i);
  Bytes pattern(70000);
  // The cast keeps the low eight bits, as "& 255" does in the Python expression: i = 37 gives 259,
  // stored as 3.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  // 20 characters but 40 bytes of UTF-8, so a writer that mixed up the two counts would be caught.
  std::string eAcute20;
  for (int i = 0; i < 20; ++i) eAcute20 += "\xC3\xA9";
  MutablePlist manyKeys = PlistValue::dictionary();
  for (int i = 0; i < 20; ++i) manyKeys->set("k" + std::to_string(100 + i), I(i));
  // With the array itself this makes 301 objects, too many for one-byte references; the 70000
  // below are too many for two-byte ones.
  MutablePlist ints300 = A({});
  for (int i = 0; i < 300; ++i) ints300->append(I(i));
  MutablePlist ints70000 = A({});
  for (int i = 0; i < 70000; ++i) ints70000->append(I(i));
  MutablePlist shared = A({I(1), S("two")});
  // Each level holds the level below twice, so 61 objects stand for 2^60 leaves. Code that expands
  // shared containers instead of keeping them shared would never finish here.
  Plist chain = I(7);
  for (int i = 0; i < 60; ++i) chain = A({chain, chain});
  // Exactly kMaxDepth arrays around an integer: the deepest nesting that must still be accepted.
  Plist deep = I(0);
  for (size_t i = 0; i < BinaryPlistLimits::kMaxDepth; ++i) deep = A({deep});

  // The expressions use D, chain and nest, which are not Python built-ins, so the bridge has to
  // provide them. A new helper used here needs a definition there.
  return {
      {"bools", A({B(true), B(false)}), "[True, False]"},
      {"top_true", B(true), "True"},
      {"ints",
       A({I(0), I(1), I(255), I(256), I(65535), I(65536), I(4294967295), I(4294967296), I(kMax),
          U(uint64_t{kMax} + 1), U(kUMax), I(-1), I(-256), I(kMin)}),
       "[0, 1, 255, 256, 65535, 65536, 2**32-1, 2**32, 2**63-1, 2**63, 2**64-1, -1, -256, -2**63]"},
      {"top_uint_max", U(kUMax), "2**64-1"},
      {"top_int_min", I(kMin), "-2**63"},
      {"reals",
       A({R(0.0), R(1.5), R(-2.25), R(1e300), R(-1e-300), R(5e-324), R(kInf), R(-kInf),
          R(1.7976931348623157e308), R(0.1)}),
       "[0.0, 1.5, -2.25, 1e300, -1e-300, 5e-324, float('inf'), float('-inf'), "
       "1.7976931348623157e308, 0.1]"},
      // Alone: plistlib merges 0.0 and -0.0 in one file, as they compare equal.
      {"negative_zero", A({R(-0.0), S("x")}), "[-0.0, 'x']"},
      {"nan", R(std::numeric_limits<double>::quiet_NaN()), "float('nan')"},
      {"dates", A({T(0), T(123456789.5), T(-1e9), T(-0.25), T(700000000.125), T(-978307200)}),
       "[D(0), D(123456789.5), D(-1e9), D(-0.25), D(700000000.125), D(-978307200)]"},
      {"data", A({X({}), X(allBytes), X(Bytes(100, 0))}), "[b'', bytes(range(256)), bytes(100)]"},
      {"big_data", X(pattern), "bytes((i * 7) & 255 for i in range(70000))"},
      {"strings",
       A({S(""), S("hello"), S(std::string(20, 'a')), S("h\xC3\xA9llo w\xC3\xB6rld"),
          S("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), S("\xF0\x9F\x98\x80 emoji \xF0\x9F\x8E\x89"),
          S(eAcute20), S(std::string("nul\0 and \x7f", 10))}),
       "['', 'hello', 'a' * 20, 'h\\u00e9llo w\\u00f6rld', '\\u65e5\\u672c\\u8a9e', "
       "'\\U0001F600 emoji \\U0001F389', '\\u00e9' * 20, 'nul\\x00 and \\x7f']"},
      {"top_emoji", S("\xF0\x9F\x98\x80"), "'\\U0001F600'"},
      {"dict",
       D({{"a", I(1)},
          {"Z", A({I(1), I(2)})},
          {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", S("v")},
          {"", B(false)},
          {"\xF0\x9F\x98\x80", T(1)}}),
       "{'a': 1, 'Z': [1, 2], '\\u043a\\u043b\\u044e\\u0447': 'v', '': False, '\\U0001F600': "
       "D(1)}"},
      {"many_keys", manyKeys, "{'k%d' % (100 + i): i for i in range(20)}"},
      {"message",
       D({{"Session", I(4294967295)},
          {"Command", S("Hello")},
          {"Params",
           D({{"list", A({I(1), D({{"y", X({1})}})})}, {"when", T(1.5)}, {"ok", B(true)}})},
          {"Sig", X({0xDE, 0xAD})}}),
       "{'Session': 4294967295, 'Command': 'Hello', "
       "'Params': {'list': [1, {'y': b'\\x01'}], 'when': D(1.5), 'ok': True}, 'Sig': "
       "b'\\xde\\xad'}"},
      {"empty_containers", A({A({}), PlistValue::dictionary(), A({A({})})}), "[[], {}, [[]]]"},
      {"shared", A({shared, shared, D({{"k", shared}})}),
       "(lambda x: [x, x, {'k': x}])([1, 'two'])"},
      {"shared_chain", chain, "chain(60)"},
      {"ints_300", ints300, "list(range(300))"},
      {"ints_70000", ints70000, "list(range(70000))"},
      {"deepest", deep, "nest(" + std::to_string(BinaryPlistLimits::kMaxDepth) + ")"},
  };
}

// The environment variable wins over the directory fixed at build time, so a moved source tree can
// still be tested.
std::string bridgePath() {
  const char* src = getenv("TQ_SOURCE_DIR");
  return std::string(src ? src : TQ_DEFAULT_SOURCE_DIR) + "/tests/plist/plistlib_bridge.py";
}

std::string python() {
  const char* p = getenv("TQ_PYTHON");
  return p ? p : "python3";
}

// A failed open leaves the stream in its failed state and the write then does nothing, so the one
// check at the end covers both.
bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// A file that can't be opened gives empty bytes, which the reader refuses, so a missing file shows
// up as a null value in the test.
Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Our files and the case list are written first, then one child process handles all cases, and
// only then are its output lines and its .py.bplist files compared with the values.
TEST(BinaryPlistInteropTest, PlistlibAndWeReadEachOthersBytesAsTheSameValues) {
  testsupport::TempDir dir("tq-plist-interop");
  // With an empty path the files below would land in the root directory.
  ASSERT_FALSE(dir.path().empty());
  std::vector<Case> all = cases();
  std::ofstream list(dir.path() + "/cases.txt");
  for (const Case& c : all) {
    auto bytes = writeBinaryPlist(c.value);
    ASSERT_TRUE(bytes) << c.name;
    ASSERT_TRUE(writeFile(dir.path() + "/" + c.name + ".ours.bplist", *bytes));
    list << c.name << '\t' << c.python << '\n';
  }
  // Flushes the list before the child starts; without it Python could read a file that is cut
  // short.
  list.close();

  // Errors join the output, so that a Python traceback appears in the failure message below.
  std::string command = python() + " " + bridgePath() + " " + dir.path() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The loop above reads to the end of the output before this wait; a child blocked on a full pipe
  // would never exit.
  ASSERT_EQ(pclose(pipe), 0) << output.substr(0, 4000);

  std::map<std::string, std::pair<std::string, std::string>>
      seen;  // name -> (python's, ours read by python)
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find('\t');
    // A line without a tab fails the check below too: a is npos, a + 1 wraps to 0, and the search
    // from the start again finds nothing.
    size_t b = line.find('\t', a + 1);
    ASSERT_NE(b, std::string::npos) << line.substr(0, 400);
    seen[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }

  // Walks our own cases, not the lines received, so a case the bridge left out is a failure.
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    auto it = seen.find(c.name);
    ASSERT_NE(it, seen.end());
    const std::string expected = canon(c.value);
    // The Python expression is the value we meant.
    EXPECT_EQ(it->second.first, expected);
    // plistlib reads what we wrote as that value.
    EXPECT_EQ(it->second.second, expected);
    // We read what plistlib wrote as that value.
    Plist ours = readBinaryPlist(readFile(dir.path() + "/" + c.name + ".py.bplist"));
    ASSERT_TRUE(ours);
    EXPECT_EQ(canon(ours), expected);
    // For the nan case this needs plistEqual to take a NaN as equal to itself, which == on doubles
    // does not.
    EXPECT_TRUE(plistEqual(ours, c.value));
  }
}

}  // namespace
