// What the child side watches of its parent besides the pipes: the parent's
// lifeline, a descriptor inherited from the parent and named in
// TQ_PARENT_LIFELINE, whose other end only the parent holds (its hang-up
// means the parent is gone), and the patience of the opens when there is
// nothing of the parent to watch. The variable is read before main runs, so
// that its number can only name a descriptor the process inherited. Any
// thread may call these.
#pragma once

#include <poll.h>

#include <chrono>

// The environment variable that names the lifeline's descriptor.
inline constexpr char kTQParentLifelineVariable[] = "TQ_PARENT_LIFELINE";

// How long the opens wait for both pipes when there is neither a lifeline nor
// a process that started this one to watch.
inline constexpr std::chrono::milliseconds kTQProcessLinkOpenPatience{30000};
// The shortest patience that the test setting TQ_TEST_OPEN_PATIENCE_MS can
// ask for: inherited by a production tqh, it must still leave a slow parent
// time for its opens.
inline constexpr std::chrono::milliseconds kTQProcessLinkShortestOpenPatience{1000};

// The lifeline's descriptor, or -1 when the process has none. A value of
// TQ_PARENT_LIFELINE that is not a decimal number naming an open pipe, FIFO
// or socket other than the standard streams is ignored; the first call says
// so in one diagnostic (without waiting for standard error). The descriptor
// is the library's: it is marked close-on-exec and never closed.
int parentLifeline();

// Whether `revents`, from a poll of the lifeline with events 0, tells that
// its other end is gone.
inline bool lifelineHungUp(short revents) { return (revents & (POLLHUP | POLLERR)) != 0; }

// The patience of the opens: kTQProcessLinkOpenPatience, or for tests only
// TQ_TEST_OPEN_PATIENCE_MS (decimal milliseconds within
// kTQProcessLinkShortestOpenPatience .. kTQProcessLinkOpenPatience; a number
// outside is held to the nearer end and anything else not used, each with
// one line, as readTestSetting says). Read once, on first use.
std::chrono::milliseconds openPatience();

// "30 s", or "1500 ms" for a patience that is no whole number of seconds.
const char* openPatienceText();
