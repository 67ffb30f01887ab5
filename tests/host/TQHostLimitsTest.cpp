// The host's bounds as tqh.conf sets them: a count of bytes with or without
// a unit of 1024 is taken whole; anything else keeps the default, never the
// leading digits of what was written. The bounds are read once a process,
// so each case reads them in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/TQHost.h"
#include "support/TempDir.h"

namespace {

TEST(HostLimitsTest, BoundsFromThePreferencesTakeUnitsOrKeepTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kInFlight = TQHostLimits::kDefaultInFlight;
  constexpr size_t kQueue = TQHostLimits::kDefaultQueue;
  struct Case {
    const char* lines;  // tqh.conf
    size_t inFlight;
    size_t queue;
  };
  const std::vector<Case> cases = {
      {"", kInFlight, kQueue},
      {"TQQueueLimit = 64MiB\n", kInFlight, size_t{64} << 20},
      {"TQQueueLimit = 2G\nTQInFlightLimit = 512 KiB # each way\n", size_t{512} << 10,
       size_t{2} << 30},
      {"TQQueueLimit = 1000\nTQInFlightLimit = 3k\n", 3072, 1000},
      // Refused whole: the defaults stay.
      {"TQQueueLimit = 64MB\nTQInFlightLimit = 1.5M\n", kInFlight, kQueue},
      {"TQQueueLimit = 0\nTQInFlightLimit = -5\n", kInFlight, kQueue},
      {"TQQueueLimit = 64 apples\n", kInFlight, kQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    testsupport::TempDir dir("tqh-limits");
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.file("tqh.conf")) << c.lines;
    EXPECT_EXIT(
        {
          setenv("TQ_PREFERENCES_DIR", dir.path().c_str(), 1);
          const TQHostLimits limits = TQHost::configuredLimits();
          std::fprintf(stderr, "read inFlight %zu queue %zu\n", limits.inFlight, limits.queue);
          const bool read = limits.inFlight == c.inFlight && limits.queue == c.queue;
          // The child of a threadsafe death test runs the test again up to
          // here, with a folder of its own that _Exit would leave behind.
          std::error_code ignored;
          std::filesystem::remove_all(dir.path(), ignored);
          std::_Exit(read ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
