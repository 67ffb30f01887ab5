// The system-log client against a datagram socket standing in for the log
// daemon: the datagram's form, facilities and severities, and that a missing
// or full socket loses entries without ever making the writer wait.
#include "platform/syslog/SystemLog.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"

namespace {

using logtest::DatagramSink;
using testsupport::TempDir;

// Every test here follows the same path: the fixture makes a fresh folder, picks a socket path in
// it and publishes that path in TQ_SYSLOG_SOCKET, and only then does the body construct a
// SystemLog and write to it. What arrives is read from a DatagramSink, or from a raw socket, bound
// to the same path. The variable belongs to the whole process, so it is set before the body and
// removed after it.
class SystemLogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    // This only names the socket; no file exists there until a test binds one, so a test can also
    // write while nobody listens.
    _path = _dir.file("log.sock");
    ::setenv("TQ_SYSLOG_SOCKET", _path.c_str(), 1);
  }
  // Runs after a failed assertion too, so that no later test inherits a path into a folder that is
  // gone.
  void TearDown() override { ::unsetenv("TQ_SYSLOG_SOCKET"); }

  TempDir _dir;
  std::string _path;
};

std::string pidText() { return std::to_string(::getpid()); }

TEST_F(SystemLogSocket, EntryIsOneDatagramInTheLocalDaemonsForm) {
  DatagramSink sink(_path);
  ASSERT_TRUE(sink.bound());
  SystemLog log("Tenquil", "mytag");
  log.write(3, "hello world\n");
  log.write(3, "two newlines\n\n");
  log.write(3, "no newline");
  const std::vector<std::string> got = sink.waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // The 11 is facility 1 times 8 plus severity 3. A day below 10 is padded with a space, and
  // [\s\S] is used because a dot would not match the newline an entry may keep.
  const std::regex form(
      "<11>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "mytag\\[" +
      pidText() + "\\]: ([\\s\\S]*)");
  // Exactly one trailing newline is dropped: of the two in the second entry, one stays.
  const std::vector<std::string> entries = {"hello world", "two newlines\n", "no newline"};
  for (size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, form)) << got[i];
    EXPECT_EQ(m[2].str(), entries[i]);
  }
}

TEST_F(SystemLogSocket, DefaultTagIsTheProgramsName) {
  DatagramSink sink(_path);
  ASSERT_TRUE(sink.bound());
  SystemLog log("Tenquil");
  log.write(3, "x");
  const std::vector<std::string> got = sink.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(got[0].find(" " + exe + "[" + pidText() + "]: x"), std::string::npos) << got[0];
}

TEST_F(SystemLogSocket, PriorityIsFacilityTimesEightPlusSeverity) {
  struct Case {
    const char* facility;
    int severity;
    const char* pri;
  };
  // For example, local3 is facility 19, and 19 * 8 + 6 = 158. An unknown facility counts as user
  // (1), and severities are clamped to 0 to 7, so -4 gives 8 and 12 gives 15.
  const std::vector<Case> cases = {
      {"Tenquil", 3, "<11>"},   {"Tenquil", 7, "<15>"}, {"user", 0, "<8>"},
      {"daemon", 6, "<30>"},    {"local3", 6, "<158>"}, {"kern", 3, "<3>"},
      {"NoSuchOne", 3, "<11>"}, {"Tenquil", -4, "<8>"}, {"Tenquil", 12, "<15>"},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so that an entry of one case cannot be taken for the next one's.
    DatagramSink sink(_path);
    ASSERT_TRUE(sink.bound());
    SystemLog(c.facility, "t").write(c.severity, "e");
    const std::vector<std::string> got = sink.waitFor(1);
    ASSERT_EQ(got.size(), 1u) << c.facility;
    EXPECT_TRUE(got[0].starts_with(c.pri)) << c.facility << " " << c.severity << ": " << got[0];
  }
  EXPECT_EQ(SystemLog::facilityCode("Tenquil"), 1);
  EXPECT_EQ(SystemLog::facilityCode("local7"), 23);
}

// Nobody listening loses the entry; a daemon that starts later gets the
// entries written after it started.
TEST_F(SystemLogSocket, MissingSocketLosesEntriesUntilOneAppears) {
  // The same object writes before and after the socket appears, so a failed send must not silence
  // it for good.
  SystemLog log("Tenquil", "t");
  log.write(3, "lost");
  DatagramSink sink(_path);
  ASSERT_TRUE(sink.bound());
  log.write(3, "kept");
  const std::vector<std::string> got = sink.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(": kept")) << got[0];
}

TEST_F(SystemLogSocket, UnaddressablePathLosesEntries) {
  ::setenv("TQ_SYSLOG_SOCKET", (std::string(200, 'x') + "/log.sock").c_str(), 1);
  // The path has 209 characters, more than sun_path can hold, so no address can be formed from it.
  SystemLog log("Tenquil", "t");
  log.write(3, "nowhere");  // must simply return
  SUCCEED();
}

// A socket that nobody reads fills up; the writer goes on at once, and what
// got through is whole and in order.
TEST_F(SystemLogSocket, FullSocketLosesEntriesWithoutWaiting) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SystemLog log("Tenquil", "t");
  constexpr int kEntries = 500;
  for (int i = 0; i < kEntries; ++i)
    log.write(3, "entry " + std::to_string(i) + " " + std::string(1000, 'z'));
  std::vector<int> seen;
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT makes an emptied queue return -1, which ends the loop. The buffer is larger
    // than an entry, so a cut entry would not be recv's doing.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    const std::string d(buf, static_cast<size_t>(n));
    const size_t at = d.find(": entry ");
    ASSERT_NE(at, std::string::npos) << d;
    ASSERT_TRUE(d.ends_with(" " + std::string(1000, 'z'))) << "cut entry";
    // 8 is the length of ": entry "; stoi stops at the space after the number.
    seen.push_back(std::stoi(d.substr(at + 8)));
  }
  ::close(fd);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), size_t{kEntries}) << "the socket never filled; the test shows nothing";
  // Nothing is read during the writing, so once full the queue stays full: the losses are all at
  // the end and the numbers run from 0 without a gap.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
}

}  // namespace
