// Death checks of the loop-thread asserts: each operation, called on a
// thread of its own, must abort with the one line that
// RunLoop::assertInLoopThread writes for it. Header-only; call from the
// thread whose loop owns the object under test, inside a gtest test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// An operation's name as the assert prints it after "Type::", and a call of it.
using LoopThreadCase = std::pair<std::string, std::function<void()>>;

// Expects each call, run on another thread, to abort with
// "<type>::<name>: RunLoop ... belongs to thread ..., but was run on thread ...; aborting"
// as the whole of its output.
inline void expectEachAbortsOffTheLoopThread(const std::string& type,
                                             const std::vector<LoopThreadCase>& cases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(std::thread(call).join(),
                 "^" + type + "::" + name +
                     ": RunLoop .* belongs to thread [^ ]+, but was run on thread "
                     "[^ ]+; aborting\n$");
  }
}

}  // namespace testsupport
