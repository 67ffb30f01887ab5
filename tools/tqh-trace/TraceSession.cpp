/*
 * Folds a run's events, taken in file order, into one record per message and per link plus a few
 * running totals. The constructor applies what the log already holds and then settles what is
 * still open; later follow() calls resume at _applied and leave that settling out. _apply is where
 * an event changes a record, and records point back to events by index, which stays valid when the
 * log's vector grows. Parent and device messages live in separate maps, so the same id can occur
 * in both directions.
 */
#include "tools/tqh-trace/TraceSession.h"

#include <algorithm>

// summaryJson uses these strings as keys, so rewording one changes the JSON as well as the text.
const char* fateName(TraceFate fate) {
  switch (fate) {
    case TraceFate::Consumed: return "consumed";
    case TraceFate::Sent: return "sent";
    case TraceFate::Lost: return "lost";
    case TraceFate::Undecodable: return "undecodable";
    case TraceFate::UnsentAtExit: return "unsent at exit";
    case TraceFate::Relayed: return "relayed";
    case TraceFate::Open: return "open";
  }
  return "open";
}

TraceSession::TraceSession(const TraceLog& log) : _log(log) {
  follow();
  _closeIntervals();
}

void TraceSession::follow() {
  for (; _applied < _log.events.size(); ++_applied) {
    const size_t i = _applied;
    const int64_t t = _log.events[i].t;
    // A strict comparison keeps the first of equal gaps: times 0, 5, 12, 19 give a gap of 7
    // starting at 5. A step back in time is negative and cannot win, because _gap starts at 0.
    if (i > 0 && t - _log.events[i - 1].t > _gap) {
      _gap = t - _log.events[i - 1].t;
      _gapAt = _log.events[i - 1].t;
    }
    _lastT = std::max(_lastT, t);
    _apply(i);
  }
}

void TraceSession::_apply(size_t index) {
  const TraceEvent& event = _log.events[index];
  auto message = [&]() -> TraceMessage& {
    // The first event that names an id creates its record, whatever its kind, so a message whose
    // reading is not in the trace is still followed from where it first appears.
    TraceMessage& m = (event.fromDevice ? _device : _parent)[event.id];
    if (m.events.empty()) {
      m.fromDevice = event.fromDevice;
      m.id = event.id;
      m.firstT = m.fateT = event.t;
    }
    m.events.push_back(index);
    return m;
  };
  // The latest fate wins: a message handed at 100 and lost at 150 ends as Lost with fateT 150.
  auto reach = [&](TraceMessage& m, TraceFate fate) {
    m.fate = fate;
    m.fateT = event.t;
  };
  auto link = [&]() -> TraceLink& {
    TraceLink& l = _links[event.link];
    l.number = event.link;
    return l;
  };
  switch (event.kind) {
    case TraceKind::ParentMessage:
    case TraceKind::DeviceMessage: {
      TraceMessage& m = message();
      m.command = event.command;
      m.session = event.session;
      m.size = event.size;
      if (event.fromDevice) m.link = event.link;
      break;
    }
    case TraceKind::ParentUndecodable:
    case TraceKind::DeviceUndecodable: {
      TraceMessage& m = message();
      m.size = event.size;
      if (event.fromDevice) m.link = event.link;
      reach(m, TraceFate::Undecodable);
      break;
    }
    case TraceKind::Consumed: {
      TraceMessage& m = message();
      m.by = event.text;
      reach(m, TraceFate::Consumed);
      break;
    }
    // Queuing is a stop on the way, not a fate: the event joins the journey and the message stays
    // as it was.
    case TraceKind::Queued: message(); break;
    case TraceKind::Handed: {
      TraceMessage& m = message();
      m.link = event.link;
      reach(m, TraceFate::Sent);
      break;
    }
    case TraceKind::Lost: {
      TraceMessage& m = message();
      m.link = event.link;
      reach(m, TraceFate::Lost);
      link().lostIds.push_back(event.id);
      break;
    }
    case TraceKind::HandedBack: {
      // Back in the queue: its fate is that of its next hand-over, or
      // unsent at exit.
      TraceMessage& m = message();
      m.fate = TraceFate::Open;
      break;
    }
    case TraceKind::Relayed: reach(message(), TraceFate::Relayed); break;
    case TraceKind::Search:
      // Repeated searches extend the one under way: searches at 10 and 30 with a link-up at 50
      // make a single interval, 10 to 50.
      if (!_searchFrom) _searchFrom = event.t;
      break;
    case TraceKind::Service:
      // Link 0 stands for no link, and calling link() for it would add a record to the map.
      if (event.link != 0) link();
      if (!event.flag) ++_serviceFailures;
      break;
    case TraceKind::LinkUp: {
      TraceLink& l = link();
      l.upT = event.t;
      l.transport = event.detail;
      if (_searchFrom) _searching.push_back({*_searchFrom, std::max(*_searchFrom, event.t)});
      _searchFrom.reset();
      break;
    }
    case TraceKind::LinkDown: {
      TraceLink& l = link();
      l.downT = event.t;
      l.cause = event.text;
      l.errnoValue = event.code;
      l.unsent = event.count;
      break;
    }
    case TraceKind::Dropped: _dropped += event.count; break;
    case TraceKind::End: _end = index; break;
    case TraceKind::Start:
    case TraceKind::Attached:
    case TraceKind::Detached:
    case TraceKind::IdleExit:
    case TraceKind::Notifier: break;
  }
}

// Times out of order (a trace that makes no sense) give empty intervals,
// never negative ones.
void TraceSession::_closeIntervals() {
  const int64_t last = _end ? end()->t : _lastT;
  if (_searchFrom) _searching.push_back({*_searchFrom, std::max(*_searchFrom, last)});
  // A link that never came up adds nothing; one still up is closed at `last`, so up at 100 with a
  // last time of 400 counts 300.
  for (const auto& [number, l] : _links)
    if (l.upT) _linked.push_back({*l.upT, std::max(*l.upT, l.downT.value_or(last))});
  // A parent message without a fate when tqh ended was still waiting: it
  // is unsent. Without an end the trace was cut, and its fate is unknown.
  for (auto& [id, m] : _parent) {
    if (m.fate != TraceFate::Open || !_end) continue;
    m.fate = TraceFate::UnsentAtExit;
    m.fateT = end()->t;
  }
}

// The pointer leads into the session's own map and stays good while follow() adds messages, since
// std::map does not move its elements.
const TraceMessage* TraceSession::messageOf(const TraceEvent& event) const {
  switch (event.kind) {
    case TraceKind::ParentMessage:
    case TraceKind::ParentUndecodable:
    case TraceKind::Consumed:
    case TraceKind::Queued:
    case TraceKind::Handed:
    case TraceKind::Lost:
    case TraceKind::HandedBack:
    case TraceKind::DeviceMessage:
    case TraceKind::DeviceUndecodable:
    case TraceKind::Relayed: {
      const auto& messages = event.fromDevice ? _device : _parent;
      const auto it = messages.find(event.id);
      return it == messages.end() ? nullptr : &it->second;
    }
    default: return nullptr;
  }
}

std::vector<const TraceMessage*> TraceSession::find(int64_t session,
                                                    const std::string& command) const {
  // An optional without a value equals no string, so messages without a command are never found,
  // even when the session matches.
  std::vector<const TraceMessage*> found;
  for (const auto* messages : {&_parent, &_device})
    for (const auto& [id, m] : *messages)
      if (m.session == session && m.command == command) found.push_back(&m);
  return found;
}
