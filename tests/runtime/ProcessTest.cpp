// Process services: the absolute time, sleeping, and ending the process at
// once from another thread with its output written and nothing else run.
#include "platform/runtime/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(ProcessTest, AbsoluteTimeCountsSecondsSince2001) {
  // The system clock to the microsecond (time() reads a coarse clock that
  // may lag the precise one by a tick, which made a bound on whole seconds
  // fail just after a second began).
  const auto since2001 = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           978307200.0;
  };
  const double before = since2001();
  const double now = absoluteTimeNow();
  const double after = since2001();
  EXPECT_GE(now, before - 0.001);
  EXPECT_LE(now, after + 0.001);
  // It carries fractions of a second.
  double later = absoluteTimeNow();
  while (later == now) later = absoluteTimeNow();
  EXPECT_LT(later - now, 0.5);
}

TEST(ProcessTest, SleepPausesForAtLeastTheTimeAsked) {
  struct Case {
    long ms;
    double atLeast;
  } cases[] = {{0, 0.0}, {-5, 0.0}, {30, 0.030}, {1200, 1.2}};
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    sleepMilliseconds(c.ms);
    const double slept =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(slept, c.atLeast) << c.ms;
    if (c.ms <= 0) {
      EXPECT_LT(slept, 0.5) << c.ms;
    }
  }
}

TEST(ProcessDeathTest, ExitFromAnotherThreadKeepsOutputAndRunsNoExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body afresh; it finds the parent's file through the
  // environment that it inherits.
  static const char kPathVariable[] = "TQ_EXIT_TEST_OUTPUT";
  std::string path;
  if (const char* inherited = std::getenv(kPathVariable)) {
    path = inherited;
  } else {
    char made[] = "/tmp/tq-exit-XXXXXX";
    const int fd = mkstemp(made);
    ASSERT_GE(fd, 0);
    close(fd);
    path = made;
    setenv(kPathVariable, made, 1);
  }
  EXPECT_EXIT(
      {
        if (!std::freopen(path.c_str(), "w", stdout)) std::abort();
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);  // stays in the buffer until flushed
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        std::fputs("written before the exit", stdout);
        std::thread([] { exitProcessNow(7); }).join();
        std::exit(1);
      },
      ::testing::ExitedWithCode(7), ::testing::Not(::testing::HasSubstr("exit handler ran")));
  std::ifstream in(path);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out, "written before the exit");
  unlink(path.c_str());
  unsetenv(kPathVariable);
}

// Whether thread `tid` of this process sleeps in pause().
bool sleepsInPause(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_pause;
}

// Two ends at once: the one claimed first is the one the parent sees. Here
// an end is under way (as tqh's is while it delivers the parent's last
// messages) when another thread's memory runs out: that thread says nothing
// and waits, so the process ends with the first end's status and no line of
// an end that did not happen.
TEST(ProcessDeathTest, AnEndThatComesSecondWaitsAndSaysNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setCannotGoOnEnd("out of memory; cannot go on\n", "cannot go on\n", 3);
        claimTheProcessEnd();
        std::atomic<pid_t> tid{0};
        std::thread([&tid] {
          tid = static_cast<pid_t>(syscall(SYS_gettid));
          try {
            throw std::bad_alloc();
          } catch (...) {
            exitProcessCannotGoOn();
          }
        }).detach();
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (tid == 0 || !sleepsInPause(tid)) {
          if (std::chrono::steady_clock::now() > patience) _exit(9);  // it never came to wait
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("cannot go on")));
}

}  // namespace
