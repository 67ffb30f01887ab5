// What a trace tells of one tqh run, worked out from its events: each
// message's journey and fate, each link's life, the time spent linked and
// searching. Built from one run's TraceLog, which it borrows: the log must
// outlive it. Read-only after construction, any thread; or, to follow a
// trace as it grows, built on an empty log and told of each event appended
// to it (`follow`), on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqh-trace/TraceEvent.h"

// Where a message ended. `Open` is a message whose fate the trace does not
// hold: it was cut (no "end") before the message reached one.
enum class TraceFate {
  Consumed,
  Sent,  // parent: handed to a link and not lost
  Lost,  // parent: handed, then the link died before writing it
  Undecodable,
  UnsentAtExit,  // parent: still queued (or never handed) at "end"
  Relayed,       // device: handed to the parent link's writer
  Open,
};

// The fate's name as the summary and the chart use it ("unsent at exit").
const char* fateName(TraceFate fate);

struct TraceMessage {
  bool fromDevice = false;
  int64_t id = 0;
  std::optional<std::string> command;  // nullopt: none, or undecodable
  int64_t session = 0;
  int64_t size = 0;
  int64_t firstT = 0;  // when it was read
  int64_t fateT = 0;   // when it reached its fate (firstT while open)
  TraceFate fate = TraceFate::Open;
  int64_t link = 0;            // parent: the link it was handed to; device: the link it came on
  std::string by;              // what consumed it
  std::vector<size_t> events;  // indexes into the log's events, in order
};

struct TraceLink {
  int64_t number = 0;
  std::string transport;
  std::optional<int64_t> upT;
  std::optional<int64_t> downT;
  std::string cause;  // empty while up at the end of the trace
  std::optional<int64_t> errnoValue;
  int64_t unsent = 0;            // as link-down counted them
  std::vector<int64_t> lostIds;  // parent ids that "lost" events name
};

struct TraceInterval {
  int64_t from = 0;
  int64_t to = 0;
};

class TraceSession {
 public:
  explicit TraceSession(const TraceLog& log);

  // Takes in the events appended to the log since the last call. The
  // messages and links are kept up to date; the totals that are settled
  // only at the end (time linked and searching, unsent at exit) are not.
  void follow();

  const TraceLog& log() const { return _log; }
  // Messages in the order they were read, parent ones by id, device ones by id.
  const std::map<int64_t, TraceMessage>& parentMessages() const { return _parent; }
  const std::map<int64_t, TraceMessage>& deviceMessages() const { return _device; }
  const std::map<int64_t, TraceLink>& links() const { return _links; }
  const std::vector<TraceInterval>& linked() const { return _linked; }
  const std::vector<TraceInterval>& searching() const { return _searching; }
  // The service steps that failed, as events.
  int64_t serviceFailures() const { return _serviceFailures; }
  int64_t droppedLines() const { return _dropped; }
  int64_t duration() const { return _lastT; }
  // The longest time between two events next to each other in the file,
  // and the time of the first of them.
  int64_t longestGap() const { return _gap; }
  int64_t longestGapAt() const { return _gapAt; }
  // The end event, when the trace has one.
  const TraceEvent* end() const { return _end ? &_log.events[*_end] : nullptr; }

  // The message an event is about, or nullptr.
  const TraceMessage* messageOf(const TraceEvent& event) const;
  // Messages whose session and command match, parent ones first.
  std::vector<const TraceMessage*> find(int64_t session, const std::string& command) const;

 private:
  void _apply(size_t index);
  void _closeIntervals();

  const TraceLog& _log;
  std::map<int64_t, TraceMessage> _parent;
  std::map<int64_t, TraceMessage> _device;
  std::map<int64_t, TraceLink> _links;
  std::vector<TraceInterval> _linked;
  std::vector<TraceInterval> _searching;
  std::optional<int64_t> _searchFrom;
  int64_t _serviceFailures = 0;
  int64_t _dropped = 0;
  int64_t _lastT = 0;
  int64_t _gap = 0;
  int64_t _gapAt = 0;
  std::optional<size_t> _end;  // index of the end event
  size_t _applied = 0;         // events taken in so far
};
