// The trace file's name: "%p" becomes the process id and "%%" one "%", so
// that every run of tqh can write a file of its own; every other "%" stays
// as written.
#include <gtest/gtest.h>

#include <string>

#include "trace/TQTrace.h"

namespace {

TEST(TQTraceFileName, PercentPIsThePidAndPercentPercentIsOnePercent) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/trace.jsonl", "/tmp/trace.jsonl"},
      {"/tmp/trace-%p.jsonl", "/tmp/trace-4711.jsonl"},
      {"%p/%p", "4711/4711"},
      {"100%%-%p", "100%-4711"},
      {"%%p", "%p"},  // an escaped "%", then a plain "p"
      {"%%%p", "%4711"},
      {"%d-%s-50%", "%d-%s-50%"},  // other letters and a "%" at the end stay
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TQTrace::expandFileName(c.name, 4711), c.expected) << c.name;
}

}  // namespace
