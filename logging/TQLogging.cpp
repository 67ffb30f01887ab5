// The log call: thresholds, line building, standard output and the serial
// log queue that timestamps lines and sends them to the system log.
#include "logging/TQLogging.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/prefs/Preferences.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/WriteWithoutWaiting.h"
#include "platform/syslog/SystemLog.h"

namespace {

// Seconds from 1970-01-01 to 2001-01-01, both UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Shared domain, then the program's own, then the internal-install marker.
int64_t readThreshold(std::string_view key, int64_t markerValue) {
  if (std::optional<int64_t> v = Preferences::globalInteger(key)) return *v;
  if (std::optional<std::string> s = Preferences::appValue(key))
    return Preferences::integerValue(*s);
  return Preferences::internalMarkerExists() ? markerValue : 0;
}

// The test observer. The flag lets TQLog test for it without a lock.
std::atomic<bool> gObserved{false};
Mutex gObserverMutex;
std::shared_ptr<const TQLogObserver> gObserver TQ_GUARDED_BY(gObserverMutex);
// Held shared while an observer runs and exclusively while one is replaced,
// so that once TQLogSetObserverForTesting returns no call of the old
// observer is still running (its owner may be destroyed right after).
std::shared_mutex gObserverCalls;

std::shared_ptr<const TQLogObserver> currentObserver() {
  if (!gObserved.load(std::memory_order_acquire)) return nullptr;
  MutexLock lock(gObserverMutex);
  return gObserver;
}

std::string_view lastPathComponent(const char* path) {
  if (!path) return "(null)";
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return (slash == std::string_view::npos || p.size() == 1) ? p : p.substr(slash + 1);
}

// Standard output. Each line goes out with one write(2) where it can, so that
// it is in the pipe or file at once and stays there if the process ends right
// after. The lock keeps lines longer than the pipe's atomic size whole, as a
// stdio stream lock would.
//
// A non-blocking standard output that is full takes a line in part or not at
// all. A line it takes nothing of is dropped whole; the rest of a line it
// took in part is finished by a writer thread of its own, started with the
// first such line, which waits for room. Until that rest is out, new lines
// are dropped whole: a line is never left half written with the next one
// glued to it, and no caller waits for the reader.
//
// A line that must not wait and finds the lock taken goes out beside the
// holder's when no line longer than PIPE_BUF is being written: a write of up
// to PIPE_BUF bytes is never split, so neither line can land inside the
// other.
struct StdoutWriter {
  Mutex mutex;
  CondVar restPending;
  std::string rest TQ_GUARDED_BY(mutex);  // the unwritten end of a line
  bool finisherStarted TQ_GUARDED_BY(mutex) = false;
  // Callers with a line longer than PIPE_BUF, from before they take the
  // lock until after they leave it; and whether a rest waits for the writer
  // thread (set under the lock).
  std::atomic<int> longLines{0};
  std::atomic<bool> restWaiting{false};
  // Raised by the last line, logged on the way out: the lines of other
  // threads that come after it while the process ends are dropped, so that
  // it stays the last line (an end that takes a moment, as under a
  // sanitizer's runtime, would otherwise let them follow it).
  std::atomic<bool> sealed{false};
};

// Never destroyed: a line may be logged while the process ends.
StdoutWriter& stdoutWriter() {
  static StdoutWriter* const writer = new StdoutWriter;
  return *writer;
}

// The rest's writer thread: waits for it, then for room, and writes it.
void finishRests() {
  StdoutWriter& out = stdoutWriter();
  MutexLock lock(out.mutex);
  for (;;) {
    while (out.rest.empty()) out.restPending.wait(out.mutex);
    lock.unlock();
    pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, -1);
    lock.lock();
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ::write(STDOUT_FILENO, out.rest.data(), out.rest.size());
    if (n > 0) {
      out.rest.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      out.rest.clear();  // the reader is gone or the output failed
    }
    out.restWaiting.store(!out.rest.empty());
  }
}

// Keeps `rest` for the writer thread. REQUIRES: out.rest empty.
void keepRest(StdoutWriter& out, const char* rest, size_t size) TQ_REQUIRES(out.mutex) {
  out.rest.assign(rest, size);
  out.restWaiting.store(true);
  if (!out.finisherStarted) {
    try {
      std::thread(&finishRests).detach();
      out.finisherStarted = true;
    } catch (const std::system_error&) {
      out.rest.clear();  // no thread to finish it: the line stays cut
      out.restWaiting.store(false);
      return;
    }
  }
  out.restPending.signal();
}

// The part of writeStdout done under the lock.
void writeHoldingTheLock(StdoutWriter& out, const std::string& text, bool mayWait)
    TQ_REQUIRES(out.mutex) {
  if (!out.rest.empty()) return;             // it would be glued to the line being finished
  if (mayWait && out.sealed.load()) return;  // after the last line
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n =
        mayWait ? ::write(STDOUT_FILENO, p, left) : writeWithoutWaiting(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left < text.size())
      keepRest(out, p, left);
    return;  // full before any of it, closed, gone (EPIPE): the line is lost
  }
}

// `wait` Never or Last: the line is written only if standard output can
// take it at once, without waiting for the lock or for room; otherwise it
// is lost. Last: standard output takes no waiting line after it.
void writeStdout(const std::string& line, TQLogWait wait) {
  const bool mayWait = wait == TQLogWait::AsOutputDoes;
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  StdoutWriter& out = stdoutWriter();
  const bool isLong = text.size() > PIPE_BUF;
  struct LongLine {  // counts this call among the long lines while it lasts
    StdoutWriter& out;
    const bool counted;
    LongLine(StdoutWriter& o, bool c) : out(o), counted(c) {
      if (counted) out.longLines.fetch_add(1);
    }
    ~LongLine() {
      if (counted) out.longLines.fetch_sub(1);
    }
    LongLine(const LongLine&) = delete;
    LongLine& operator=(const LongLine&) = delete;
  } longLine(out, isLong);
  if (wait == TQLogWait::Last) out.sealed.store(true);
  if (mayWait) {
    out.mutex.lock();
  } else if (!out.mutex.tryLock()) {
    if (!isLong && out.longLines.load() == 0 && !out.restWaiting.load()) {
      (void)writeWithoutWaiting(STDOUT_FILENO, text.data(), text.size());
    }
    return;
  }
  writeHoldingTheLock(out, text, mayWait);
  out.mutex.unlock();
}

// "yyyy-MM-dd HH:mm:ss.SSS" in local time. False when the local time cannot
// be worked out; the caller then falls back to seconds since 2001.
bool formatTimestamp(const timespec& ts, std::string& out) {
  struct tm tm {};
  if (!::localtime_r(&ts.tv_sec, &tm)) return false;
  char date[32];
  if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) == 0) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s.%03ld", date, ts.tv_nsec / 1000000L);
  out = buf;
  return true;
}

// Runs on the log queue only; the client is opened with the first line and
// kept for the life of the process.
void writeQueuedLine(const std::string& line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string stamp;
  if (!formatTimestamp(ts, stamp)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f",
                  static_cast<double>(ts.tv_sec) - kSecondsFrom1970To2001 +
                      static_cast<double>(ts.tv_nsec) / 1e9);
    stamp = buf;
  }
  static SystemLog* const client = new SystemLog("Tenquil");  // never released
  std::string entry;
  entry.reserve(stamp.size() + line.size() + 2);
  entry += stamp;
  entry += '|';
  entry += line;
  entry += '\n';
  client->write(3, entry);
}

// Made with the first line for the system log; never destroyed, so that a
// line logged while the process ends finds it still there.
std::atomic<bool> gLogQueueMade{false};
SerialQueue& logQueue() {
  static SerialQueue* const queue = [] {
    auto* made = new SerialQueue(__FILE__);
    gLogQueueMade.store(true, std::memory_order_release);
    return made;
  }();
  return *queue;
}

}  // namespace

namespace tqlog_detail {
bool observed() { return gObserved.load(std::memory_order_acquire); }
}  // namespace tqlog_detail

int64_t TQLogGetLogLevel() {
  static const int64_t level = readThreshold("TQLogLevel", 7);
  return level;
}

int64_t TQLogGetOutputLevel() {
  static const int64_t level = readThreshold("TQOutputLevel", 3);
  return level;
}

void TQLogv(const char* file, const char* function, int line, const char* category, int level,
            const char* format, std::span<const TQLogArg> args, TQLogWait wait) {
  if (!category) category = TQLogCategoryNames[0];
  const int64_t outputLevel = TQLogGetOutputLevel();
  const bool toSystemLog = level <= TQLogGetLogLevel();
  const bool toStdout = level <= outputLevel;
  // Only when a test observes: the observer is read and called under the
  // shared hold, so a replacement cannot slip in between.
  std::shared_lock<std::shared_mutex> calling(gObserverCalls, std::defer_lock);
  if (gObserved.load(std::memory_order_acquire)) calling.lock();
  const std::shared_ptr<const TQLogObserver> observer = currentObserver();
  if (!toSystemLog && !toStdout && !observer) return;

  std::string message = TQLogFormat(format, args);
  if (observer) (*observer)(TQLogRecord{file, function, line, category, level, message});
  if (calling.owns_lock()) calling.unlock();
  if (!toSystemLog && !toStdout) return;

  std::string text = category;
  text += '|';
  if (outputLevel >= 7) {
    text += function ? function : "(null)";
    text += '|';
    text += lastPathComponent(file);
    text += ':';
    text += std::to_string(line);
    text += '|';
  }
  text += message;

  if (toStdout) writeStdout(text, wait);
  if (toSystemLog) {
    logQueue().dispatch([queued = std::make_shared<const std::string>(std::move(text))] {
      writeQueuedLine(*queued);
    });
  }
}

void TQLogSetObserverForTesting(TQLogObserver observer) {
  std::shared_ptr<const TQLogObserver> next;
  if (observer) next = std::make_shared<const TQLogObserver>(std::move(observer));
  std::unique_lock<std::shared_mutex> replacing(gObserverCalls);
  MutexLock lock(gObserverMutex);
  gObserver = std::move(next);
  gObserved.store(gObserver != nullptr, std::memory_order_release);
}

void TQLogDrainForTesting() { logQueue().drain(); }

void TQLogDrainBeforeExit() {
  // A process that never queued a line has nothing to wait for, and must
  // not start the queue's thread on its way out.
  if (gLogQueueMade.load(std::memory_order_acquire)) (void)logQueue().drainFor(kTQLogExitPatience);
}
