#include "trace/TQTraceWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"
#include "trace/TQTraceJson.h"

std::unique_ptr<TQTraceWriter> TQTraceWriter::start(std::string path, size_t capacity) {
  std::unique_ptr<TQTraceWriter> writer(new TQTraceWriter(std::move(path), capacity));
  try {
    writer->_thread = std::thread([w = writer.get()] { w->_run(); });
  } catch (const std::system_error& error) {
    // Asked for a trace and given none: the person who asked hears why.
    writer->_say("start the writer thread for", error.code().message().c_str());
    return nullptr;
  }
  return writer;
}

TQTraceWriter::TQTraceWriter(std::string path, size_t capacity)
    : _path(std::move(path)), _capacity(capacity) {
  MutexLock lock(_mutex);
  _pending.reserve(capacity);
}

TQTraceWriter::~TQTraceWriter() {
  {
    MutexLock lock(_mutex);
    _stop = true;
  }
  _wake.signalAll();
  if (_thread.joinable()) _thread.join();
}

int64_t TQTraceWriter::_now() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t origin = _origin.load(std::memory_order_relaxed);
  if (origin == kNoOrigin) _origin.compare_exchange_strong(origin, now);
  return now;
}

void TQTraceWriter::_lineStart(std::string& out, int64_t nanos, int64_t origin,
                               std::string_view event) {
  const int64_t t = nanos > origin ? (nanos - origin) / 1000 : 0;
  out += "{\"t\":";
  TQTraceAppendInteger(out, t);
  out += ",\"ev\":\"";
  out += event;
  out += '"';
}

bool TQTraceWriter::_append(bool isRecord, uint64_t lines, std::string_view first,
                            std::string_view second, bool& wake) {
  if (_closed) return false;
  const size_t size = sizeof(EntryHead) + first.size() + second.size();
  if (_pending.size() + size > _capacity) {
    _dropped += lines;
    _droppedTotal.fetch_add(lines);
    return false;
  }
  // The time is taken under the lock, so the lines are in the order of
  // their times.
  const EntryHead head{static_cast<uint32_t>(size), isRecord ? 1u : 0u, _now()};
  // The writer is woken by the first line and again when half the room
  // is used; in between it gathers, so a busy relay costs one wake-up and
  // one write per gathering, not per line.
  const size_t before = _pending.size();
  _pending.append(reinterpret_cast<const char*>(&head), sizeof head);
  _pending.append(first);
  _pending.append(second);
  wake = before == 0 || (before < _capacity / 2 && _pending.size() >= _capacity / 2);
  return true;
}

void TQTraceWriter::push(std::string_view event, std::string_view keys) {
  _pushLine(event, keys, false);
}

void TQTraceWriter::pushLast(std::string_view event, std::string_view keys) {
  _pushLine(event, keys, true);
}

void TQTraceWriter::_pushLine(std::string_view event, std::string_view keys, bool last) {
  // The event's name with its length first, then the keys.
  const auto length = static_cast<uint8_t>(event.size() < 255 ? event.size() : 255);
  char prefix[256];
  prefix[0] = static_cast<char>(length);
  std::memcpy(prefix + 1, event.data(), length);
  bool wake = false;
  {
    MutexLock lock(_mutex);
    const bool appended = _append(false, 1, std::string_view(prefix, 1 + length), keys, wake);
    if (last) {
      _closed = true;
      wake = true;  // a gathering writer writes at once
    }
    if (!appended && !last) return;
  }
  if (wake) _wake.signal();
}

void TQTraceWriter::push(const TQTraceRecord& record, std::string_view text) {
  if (text.size() > kTQTraceRecordTextMost) text = text.substr(0, kTQTraceRecordTextMost);
  TQTraceRecord held = record;
  held.textSize = static_cast<uint16_t>(text.size());
  bool wake = false;
  {
    MutexLock lock(_mutex);
    if (!_append(true, record.then == TQTraceEvent::None ? 1 : 2,
                 std::string_view(reinterpret_cast<const char*>(&held), sizeof held), text, wake))
      return;
  }
  if (wake) _wake.signal();
}

void TQTraceWriter::_formatEntry(std::string& out, const uint8_t* entry, int64_t origin) {
  EntryHead head;
  std::memcpy(&head, entry, sizeof head);
  const uint8_t* body = entry + sizeof head;
  if (head.isRecord) {
    TQTraceRecord record;
    std::memcpy(&record, body, sizeof record);
    const std::string_view text(reinterpret_cast<const char*>(body + sizeof record),
                                record.textSize);
    TQTraceAppendRecordLines(out, head.nanos > origin ? (head.nanos - origin) / 1000 : 0, record,
                             text);
    return;
  }
  const size_t length = body[0];
  const std::string_view event(reinterpret_cast<const char*>(body + 1), length);
  const std::string_view keys(reinterpret_cast<const char*>(body + 1 + length),
                              head.bytes - sizeof head - 1 - length);
  _lineStart(out, head.nanos, origin, event);
  out += keys;
  out += "}\n";
}

bool TQTraceWriter::finish(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  MutexLock lock(_mutex);
  _closed = true;
  _wake.signal();
  while (!(_idle && _pending.empty() && _dropped == 0)) {
    if (!_written.waitUntil(_mutex, deadline)) return false;
  }
  return true;
}

bool TQTraceWriter::_writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// What a file is, for the line that refuses it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "neither a FIFO nor a regular file";
}

// Why the open file `st` may not take the trace, or empty when it may. The
// trace holds message bodies and the device's command names: it goes only
// where nobody else can read it or aim it, a FIFO or a regular file of
// tqh's own user, and a regular file without group or other permission
// bits (a file that another user made in advance, or left readable, would
// hand them the bodies).
std::string refusalOf(const struct stat& st) {
  const bool fifo = S_ISFIFO(st.st_mode);
  if (!fifo && !S_ISREG(st.st_mode))
    return std::string("it is ") + kindOf(st.st_mode) + ", not a FIFO or a regular file";
  if (st.st_uid != ::geteuid()) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ", tqh runs as " +
           std::to_string(::geteuid()) + ")";
  }
  if (!fifo && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode ") + mode +
           " lets other users in (no group or other permission bits, as chmod 600)";
  }
  return {};
}

}  // namespace

int TQTraceWriter::_open() const {
  // Without waiting: a FIFO that no process reads, or a device that waits
  // for a carrier, would otherwise hold this thread in its open for good,
  // and the trace's end with it. Without following a last symbolic link:
  // one planted in a shared folder would aim the trace at any file tqh's
  // user may write.
  int fd;
  do {
    fd = ::open(_path.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    _say("open", errno == ENXIO   ? "it is a FIFO that no process reads"
                 : errno == ELOOP ? "it is a symbolic link"
                                  : std::strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string refusal = ::fstat(fd, &st) == 0 ? refusalOf(st) : std::string(std::strerror(errno));
  if (!refusal.empty()) {
    _say("open", refusal.c_str());
    ::close(fd);
    return -1;
  }
  // Writes may wait again: a reader that is slow costs this thread only,
  // and the trace's end waits for it no longer than its patience.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void TQTraceWriter::_say(const char* what, const char* why) const {
  const std::string line =
      "TQTrace: cannot " + std::string(what) + " " + escapeControlBytes(_path) + ": " + why + "\n";
  (void)writeWithoutWaiting(STDERR_FILENO, line.data(), line.size());
}

void TQTraceWriter::_run() {
  // Named, so that a profile or a listing of threads tells it apart.
  pthread_setname_np(pthread_self(), "tqh-trace");
  // Opened here, not by the caller: a file that takes its time to open (a
  // slow mount) costs lines, not the relay.
  const int fd = _open();
  // The file refused the last batch: the lines lost since are said with
  // the next batch, once new lines come, not in a loop of failing writes.
  bool refused = false;
  bool saidRefusal = false;
  std::string entries;  // the held lines taken out of the buffer
  entries.reserve(_capacity);
  std::string batch;  // their text, written in pieces of about kWriteBytes
  constexpr size_t kWriteBytes = size_t{256} << 10;
  batch.reserve(kWriteBytes + 4096);
  for (;;) {
    uint64_t dropped = 0;
    int64_t droppedAt = 0;
    {
      MutexLock lock(_mutex);
      _idle = true;
      _written.signalAll();
      // Lost lines alone wake the writer unless the file refused them: then
      // only new lines or the end do.
      while (_pending.empty() && (_dropped == 0 || (refused && !_closed)) && !_stop)
        _wake.wait(_mutex);
      const auto until = std::chrono::steady_clock::now() + kGather;
      while (!_stop && !_closed && (_dropped == 0 || refused) && _pending.size() < _capacity / 2)
        if (!_wake.waitUntil(_mutex, until)) break;
      if (_pending.empty() && _dropped == 0) break;  // asked to stop, nothing left
      _idle = false;
      entries.swap(_pending);
      // Said at the place of the loss: after what was buffered before it,
      // before anything pushed later (which gets a later time).
      if (_dropped > 0) {
        dropped = _dropped;
        droppedAt = _now();
        _dropped = 0;
      }
    }
    uint64_t lost = 0;  // lines the file refused
    bool failed = false;
    const auto write = [&] {
      if (!failed && fd >= 0 && !_writeAll(fd, batch)) {
        failed = true;
        if (!saidRefusal) _say("write", std::strerror(errno));
        saidRefusal = true;
      }
      if (failed)
        for (char c : batch) lost += c == '\n';
      batch.clear();
    };
    // Set by the first line, which is in the buffer by now.
    const int64_t origin = _origin.load(std::memory_order_relaxed);
    const auto* at = reinterpret_cast<const uint8_t*>(entries.data());
    const auto* end = at + entries.size();
    while (at < end) {
      _formatEntry(batch, at, origin);
      EntryHead head;
      std::memcpy(&head, at, sizeof head);
      at += head.bytes;
      if (batch.size() >= kWriteBytes) write();
    }
    if (dropped > 0) {
      _lineStart(batch, droppedAt, _origin.load(std::memory_order_relaxed), "trace-dropped");
      batch += ",\"lines\":";
      TQTraceAppendInteger(batch, dropped);
      batch += "}\n";
    }
    write();
    entries.clear();
    refused = failed;
    if (failed) {
      // The file refused (full disk, a reader gone): those lines are lost
      // and counted like the ones the buffer had no room for.
      MutexLock lock(_mutex);
      if (!_closed) _dropped += lost;
      _droppedTotal.fetch_add(lost);
    }
  }
  if (fd >= 0) ::close(fd);
}
