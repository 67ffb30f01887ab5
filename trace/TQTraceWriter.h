// The trace's file and its writer thread: lines go into a bounded buffer
// and a thread of the writer's own appends them to the file, so that a
// slow disk costs trace lines, never time on the thread that traced. The
// buffer holds lines as they were given: the frequent ones as compact
// records (TQTraceRecord.h), the others as their keys' text; the writer's
// thread formats both into JSON lines, so that the thread that traces
// only copies a few words and takes the time. When
// the buffer is full a line is dropped and counted, and the writer says how
// many with a "trace-dropped" line as soon as it can again.
// The file must be a FIFO or a regular file of tqh's own user, a regular
// file without group or other permission bits, reached without following a
// last symbolic link: the trace carries message bodies and the device's
// names, and must not be aimed at or read by another user. A file that is
// none of these, that cannot be opened without waiting (a FIFO that no
// process reads), or that refuses a write is said once on standard error.
// Owned by TQTrace for the rest of the process. push and finish may be
// called from any thread; the file is opened, written and closed on the
// writer thread alone, so a slow file holds nobody but the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/runtime/Mutex.h"
#include "trace/TQTraceRecord.h"

class TQTraceWriter {
 public:
  // What the buffer holds at most, in bytes of lines not yet written (as
  // they are held: records, or an event's name and keys).
  static constexpr size_t kDefaultCapacity = size_t{4} << 20;
  // How long the writer gathers lines after the first before it writes
  // them (less when half the buffer fills first). The lines keep the times
  // of their pushes.
  static constexpr std::chrono::milliseconds kGather{10};

  // Starts the writer thread for `path`, opened for appending (created
  // 0600 when missing) when it is a file the trace may use (above). Null when the thread cannot
  // start, which is said on standard error with the system's reason.
  static std::unique_ptr<TQTraceWriter> start(std::string path, size_t capacity = kDefaultCapacity);
  // Stops the thread after it has written what it holds (or could not).
  ~TQTraceWriter();
  TQTraceWriter(const TQTraceWriter&) = delete;
  TQTraceWriter& operator=(const TQTraceWriter&) = delete;

  // Appends the line {"t":T,"ev":"EVENT"KEYS} where T is the microseconds
  // since the first line (which has 0) and KEYS is empty or begins with a
  // comma. The time is taken under the buffer's lock, so the lines are in
  // the order of their times. Never waits for the file. Any thread.
  void push(std::string_view event, std::string_view keys) TQ_EXCLUDES(_mutex);
  // The same for the last line: the buffer is closed with it, under the
  // same lock, so that no line pushed by another thread meanwhile comes
  // after it. Any thread.
  void pushLast(std::string_view event, std::string_view keys) TQ_EXCLUDES(_mutex);
  // The same for the line of `record` with its `text` (at most
  // kTQTraceRecordTextMost bytes), formatted by the writer's thread.
  // Allocates nothing. Any thread.
  void push(const TQTraceRecord& record, std::string_view text) TQ_EXCLUDES(_mutex);

  // Closes the buffer (later lines are dropped without a count), writes a
  // last "trace-dropped" line when some were dropped since the last one,
  // and waits at most `patience` for the writer to have written everything.
  // Answers whether it has. Any thread.
  bool finish(std::chrono::milliseconds patience) TQ_EXCLUDES(_mutex);

  // Lines dropped so far, over the whole run. Any thread.
  uint64_t droppedLines() const { return _droppedTotal.load(); }

 private:
  TQTraceWriter(std::string path, size_t capacity);
  void _run() TQ_EXCLUDES(_mutex);  // the writer thread
  // What one held line begins with: its size (this head included), whether
  // a record or text follows, and when it was pushed.
  struct EntryHead {
    uint32_t bytes;
    uint32_t isRecord;
    int64_t nanos;  // steady clock
  };
  // Appends an entry of `first` and `second` to _pending, for the time
  // now; false when the buffer has no room (its `lines` are dropped and
  // counted). Answers through `wake` whether the writer is to be woken.
  bool _append(bool isRecord, uint64_t lines, std::string_view first, std::string_view second,
               bool& wake) TQ_REQUIRES(_mutex);
  // push and pushLast: the line, and with `last` the buffer closed with it.
  void _pushLine(std::string_view event, std::string_view keys, bool last) TQ_EXCLUDES(_mutex);
  // The steady clock's nanoseconds now; sets the origin with the first line.
  int64_t _now() const;
  // Appends the JSON line of the entry at `entry` (of a buffer swapped out
  // of _pending) to `out`, its time counted from `origin`. Writer thread.
  static void _formatEntry(std::string& out, const uint8_t* entry, int64_t origin);
  // Appends {"t":T,"ev":"EVENT" for a line pushed at `nanos`.
  static void _lineStart(std::string& out, int64_t nanos, int64_t origin, std::string_view event);

  // The file, opened for appending without waiting; -1, said, when it
  // cannot be or may not be used.
  int _open() const;
  // "TQTrace: cannot WHAT PATH: WHY" on standard error, without waiting.
  void _say(const char* what, const char* why) const;
  // Writes all of `bytes` to `fd`; false when the file refused.
  static bool _writeAll(int fd, std::string_view bytes);

  const std::string _path;
  const size_t _capacity;
  // The lock and what it guards on cache lines of their own: the thread
  // that traces takes it for every line, and nothing the writer's thread
  // reads while it formats may share its line.
  alignas(64) mutable Mutex _mutex;
  CondVar _wake;                               // the writer waits here for lines or the end
  CondVar _written;                            // finish waits here for the writer to be done
  std::string _pending TQ_GUARDED_BY(_mutex);  // entries, each an EntryHead and its bytes
  // The time of the first line formatted, in steady-clock nanoseconds;
  // kNoOrigin until then.
  static constexpr int64_t kNoOrigin = INT64_MIN;
  mutable std::atomic<int64_t> _origin{kNoOrigin};
  uint64_t _dropped TQ_GUARDED_BY(_mutex) = 0;  // since the last "trace-dropped" line
  bool _closed TQ_GUARDED_BY(_mutex) = false;   // finish was called
  bool _idle TQ_GUARDED_BY(_mutex) = true;      // the writer holds nothing unwritten
  bool _stop TQ_GUARDED_BY(_mutex) = false;     // the destructor asks the thread to end
  std::atomic<uint64_t> _droppedTotal{0};
  alignas(64) std::thread _thread;
};
