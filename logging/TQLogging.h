// The log call of the whole system. A line passes when its level is at or
// below one of two thresholds, read once per process from the preferences
// (TQLogLevel for the system log, TQOutputLevel for standard output). A
// passing line is printed on the caller's thread, one write per line, and/or
// queued to the serial log queue, which timestamps it and sends it to the
// system log. A line never waits for a full non-blocking standard output.
// Thread: any thread, at any time, also before anything else is set up.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/plist/PlistValue.h"

// The category table, by index. Callers pass the name, not the index.
inline constexpr const char* TQLogCategoryNames[7] = {
    "Unspecified", "TQFramework", "TQC", "DM", "TQH", "TQWakeup", "TQSettings"};
inline constexpr const char* kTQLogCategoryFramework = TQLogCategoryNames[1];
inline constexpr const char* kTQLogCategoryHost = TQLogCategoryNames[4];

// The thresholds; the first call of each reads it, later calls return it.
int64_t TQLogGetLogLevel();
int64_t TQLogGetOutputLevel();

template <class T>
concept TQDescribable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

// One argument of a log call, kept by reference: it is converted to text only
// when the line is formatted. Lives no longer than the TQLog call that made it.
class TQLogArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text, Bytes, Object, Pointer, Null };

  TQLogArg() : _kind(Kind::Null) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
      TQLogArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      _kind = Kind::Signed;
      _i = v;
    } else {
      _kind = Kind::Unsigned;
      _u = v;
    }
  }
  TQLogArg(bool v) : _kind(Kind::Text), _text(v ? "YES" : "NO", v ? 3 : 2) {}
  TQLogArg(char c) : _kind(Kind::Signed), _i(c) {}
  TQLogArg(double v) : _kind(Kind::Real), _d(v) {}
  TQLogArg(const char* s) : _kind(s ? Kind::Text : Kind::Null), _text(s ? s : "") {}
  TQLogArg(const std::string& s) : _kind(Kind::Text), _text(s) {}
  TQLogArg(std::string_view s) : _kind(Kind::Text), _text(s) {}
  // A text that may be missing (an error code's text, say): "(null)" then.
  TQLogArg(const std::optional<std::string>& s) : TQLogArg() {
    if (s) *this = TQLogArg(*s);
  }
  TQLogArg(std::span<const uint8_t> bytes) : _kind(Kind::Bytes), _bytes(bytes) {}
  TQLogArg(const PlistValue& v) : _kind(Kind::Object), _object(&v), _describe(&describePlist) {}
  TQLogArg(const Plist& v) : TQLogArg() {
    if (v) *this = TQLogArg(*v);
  }
  template <TQDescribable T>
  TQLogArg(const T& v) : _kind(Kind::Object), _object(&v), _describe(&describeObject<T>) {}
  template <TQDescribable T>
  TQLogArg(const std::shared_ptr<T>& v) : TQLogArg() {
    if (v) *this = TQLogArg(*v);
  }
  TQLogArg(std::nullptr_t) : TQLogArg() {}
  // A raw pointer: the object it points at when that has a text form, else
  // the address (%p). Without this, a pointer would convert to bool.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) TQLogArg(const T* p)
      : TQLogArg() {  // NOLINT(google-explicit-constructor)
    if constexpr (!std::is_void_v<T> && !std::is_function_v<T>) {
      if constexpr (TQDescribable<T> || std::is_same_v<std::remove_cv_t<T>, PlistValue>) {
        if (p) *this = TQLogArg(*p);
        return;
      }
    }
    if (p) {
      _kind = Kind::Pointer;
      _u = reinterpret_cast<uintptr_t>(p);
    }
  }

  Kind kind() const { return _kind; }
  int64_t signedValue() const { return _i; }
  uint64_t unsignedValue() const { return _u; }  // also a Pointer's address
  double realValue() const { return _d; }
  std::string_view text() const { return _text; }
  std::span<const uint8_t> bytes() const { return _bytes; }
  // The object's text form; "(null)" for Null.
  std::string describe() const;

 private:
  static std::string describePlist(const void* p);
  template <class T>
  static std::string describeObject(const void* p) {
    return static_cast<const T*>(p)->description();
  }

  Kind _kind = Kind::Null;
  union {
    int64_t _i = 0;
    uint64_t _u;
    double _d;
  };
  std::string_view _text;
  std::span<const uint8_t> _bytes;
  const void* _object = nullptr;
  std::string (*_describe)(const void*) = nullptr;
};

// Formats `format` with `args`: the printf conversions (flags, width,
// precision and length modifiers are understood; the argument's own type,
// not the length modifier, decides how it is read) plus %@, the argument's
// text form. A missing argument prints "(null)"; nothing is ever undefined.
std::string TQLogFormat(const char* format, std::span<const TQLogArg> args);

// Whether a line may wait for standard output. AsOutputDoes: a blocking
// standard output makes the caller wait as any program's would (a full
// non-blocking one never does). Never: the line goes to standard output only
// if it can be written at once, without waiting for the output lock or for
// room, else it is lost there; for a line on the way to the process's end,
// which must not hold it. Last: as Never, for the line logged right before
// the process ends at once, and it stays the last on standard output: lines
// that other threads log after it are dropped there.
enum class TQLogWait { AsOutputDoes, Never, Last };

// Does the work of the log call, with the arguments as one list.
void TQLogv(const char* file, const char* function, int line, const char* category, int level,
            const char* format, std::span<const TQLogArg> args,
            TQLogWait wait = TQLogWait::AsOutputDoes);

namespace tqlog_detail {
bool observed();  // a test observer is installed
}

// The log call, with the wait that `wait` allows. A call above both
// thresholds returns before anything is formatted or converted.
template <class... Args>
void TQLogWaiting(TQLogWait wait, const char* file, const char* function, int line,
                  const char* category, int level, const char* format, const Args&... args) {
  if (level > TQLogGetLogLevel() && level > TQLogGetOutputLevel() && !tqlog_detail::observed())
    return;
  if constexpr (sizeof...(Args) == 0) {
    TQLogv(file, function, line, category, level, format, {}, wait);
  } else {
    const TQLogArg list[] = {TQLogArg(args)...};
    TQLogv(file, function, line, category, level, format, std::span<const TQLogArg>(list), wait);
  }
}

// The log call.
template <class... Args>
void TQLog(const char* file, const char* function, int line, const char* category, int level,
           const char* format, const Args&... args) {
  TQLogWaiting(TQLogWait::AsOutputDoes, file, function, line, category, level, format, args...);
}

// The usual form: the call site's file, function and line.
#define TQLOG(category, level, ...) \
  TQLog(__FILE__, __func__, __LINE__, (category), (level), __VA_ARGS__)
// The same for a line on the way to the process's end, which must not hold
// it: it never waits for standard output (TQLogWait::Never).
#define TQLOG_WITHOUT_WAITING(category, level, ...) \
  TQLogWaiting(TQLogWait::Never, __FILE__, __func__, __LINE__, (category), (level), __VA_ARGS__)
// The same for the line logged right before the process ends at once: it
// never waits for standard output, and no line follows it there
// (TQLogWait::Last); it waits a short while for the system log's queue
// (TQLogDrainBeforeExit).
#define TQLOG_BEFORE_EXIT(category, level, ...)                                                    \
  do {                                                                                             \
    TQLogWaiting(TQLogWait::Last, __FILE__, __func__, __LINE__, (category), (level), __VA_ARGS__); \
    TQLogDrainBeforeExit();                                                                        \
  } while (0)

// Test seam: while an observer is installed, every log call is formatted and
// handed to it, whatever the thresholds, besides going where they say.
// The observer runs on the logging thread; it must not log.
struct TQLogRecord {
  const char* file;
  const char* function;
  int line;
  const char* category;  // never null: "Unspecified" stands in
  int level;
  std::string_view message;  // the formatted message, without the prefix
};
using TQLogObserver = std::function<void(const TQLogRecord&)>;
// Empty removes it. Waits for running calls of the observer it replaces, so
// the old one's owner may be destroyed once this returns. An observer must
// not log itself.
void TQLogSetObserverForTesting(TQLogObserver observer);

// Waits until every line queued for the system log so far has been written.
// For tests and tools; the system never waits for its log queue.
void TQLogDrainForTesting();

// How long the end of the process waits for the lines queued for the
// system log before it (TQLogDrainBeforeExit).
inline constexpr std::chrono::milliseconds kTQLogExitPatience{100};
// Waits at most kTQLogExitPatience for the lines queued for the system log
// so far to be written, for a process about to end at once: the lines
// logged just before the end reach the system log too. The system log
// itself never makes the queue wait (a socket that takes nothing loses the
// line), so this waits only for lines ahead in the queue. TQLOG_BEFORE_EXIT
// calls it; so does an end that logs no line of its own. Any thread.
void TQLogDrainBeforeExit();
