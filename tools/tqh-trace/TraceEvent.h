// One event of tqh's message trace (docs/trace.md), as tqh-trace reads it,
// and the reader of a trace's JSON lines. The reader keeps the keys each
// event kind is known by and ignores the rest; a line that is not JSON, or
// not an event it can use, becomes a problem with its line number and is
// skipped, so that a trace cut short by a crash is still read.
// tqh appends to its trace, so one file often holds several runs: each
// "start" line begins a run of its own, with its own clock and ids.
// Plain values, free functions and a reader object used by one thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TraceKind {
  Start,
  End,
  Dropped,
  ParentMessage,
  ParentUndecodable,
  Consumed,
  Queued,
  Handed,
  Lost,
  HandedBack,  // a link shut down for an idle exit gave the message back to the queue
  DeviceMessage,
  DeviceUndecodable,
  Relayed,
  Search,
  Attached,
  Detached,
  Service,
  LinkUp,
  LinkDown,
  IdleExit,
  Notifier,
};

// The fields of every kind in one record; each kind uses the few that its
// event carries (the comments name them), the rest keep their defaults.
struct TraceEvent {
  size_t line = 0;  // 1-based line number in the trace
  int64_t t = 0;    // microseconds since the trace began
  TraceKind kind = TraceKind::Search;
  // Message events: the message's id, and whether it is a device message
  // ("d") rather than a parent one ("p").
  int64_t id = 0;
  bool fromDevice = false;
  // Message events that name one, service, link-up, link-down, idle-exit;
  // 0 for a service start that belongs to no link (the notifier's).
  int64_t link = 0;
  std::string service;                 // service: the service's name, when given
  std::optional<std::string> command;  // parent-message, device-message
  int64_t session = 0;                 // parent-message, device-message
  int64_t size = 0;                    // frame bytes of the message kinds; queue bytes of queued
  // queued: depth; link-down: unsent; trace-dropped: lines; end: queued.
  int64_t count = 0;
  // consumed: by; link-down: cause; end: reason; service: step;
  // attached/detached: device; notifier: state.
  std::string text;
  // service, notifier: the failure's text; attached/detached, link-up: transport.
  std::string detail;
  std::optional<int64_t> code;  // link-down: errno; service, notifier: error
  bool flag = false;            // handed: from-queue; service: ok; attached/detached: target
};

// What the start event says of the run.
struct TraceStart {
  std::string wall;  // ISO 8601 UTC time of t = 0
  int64_t pid = 0;
  std::string target;
  std::optional<std::string> library;
  std::string version;
  bool bodies = false;
};

struct TraceProblem {
  size_t line = 0;
  std::string reason;  // e.g. "not JSON", "no integer \"t\""
};

// One run of tqh as read: its events in file order, the start event's
// fields (when there is one) and the lines that were skipped.
struct TraceLog {
  std::vector<TraceEvent> events;
  std::optional<TraceStart> start;
  std::vector<TraceProblem> problems;
  size_t firstLine = 0;  // the file's line the run begins at (its start)
  size_t lastLine = 0;   // the last line read into it
};

// What one line did to the runs being read.
enum class TraceLineResult {
  Nothing,  // empty, or an event of a kind this version does not know
  Event,    // an event appended to the current run
  NewRun,   // a "start": a new run began, holding it
  Problem,  // skipped; the current run's problems name it
};

// Reads a trace line by line into runs: the lines before the first
// "start" (a file cut at its head) form a run without a start; each
// "start" begins a new run. Empty lines are skipped silently; events of
// kinds it does not know are skipped without a problem.
class TraceReader {
 public:
  // `text` is one line without its newline.
  TraceLineResult line(std::string_view text);
  // The runs read so far, in file order; the last one is the current.
  std::vector<TraceLog>& runs() { return _runs; }

 private:
  TraceLog& _current();

  std::vector<TraceLog> _runs;
  size_t _line = 0;
};

// Reads JSON lines from `in` to its end, into its runs (at least one, which
// is empty for an empty file).
std::vector<TraceLog> readTraceRuns(std::istream& in);
