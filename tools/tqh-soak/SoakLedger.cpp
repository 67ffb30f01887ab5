/*
 * Records what the parent and the device send and receive on every link, then judges the records
 * for order, loss and break notices. The recording methods append under _mutex, and check runs the
 * three private checks on all of it under the same lock. Message and link numbers start at 1 and
 * are positions in the vectors, so number n is found at n - 1. A sender draws its number before it
 * sends, as the checks treat a higher number as never sent. The cause and times of each link
 * decide whether a missing message is excused.
 */
#include "tools/tqh-soak/SoakLedger.h"

#include <limits>
#include <utility>

namespace {

// Findings of one kind beyond this many are counted, not listed.
constexpr size_t kListedPerKind = 5;

// Lists the first findings of its kind in the caller's vector and counts the rest: 8 findings give
// 5 lines and, from the destructor, "3 more like these". The vector has to outlive the object, and
// the closing line appears only when the check function returns.
class FindingList {
 public:
  FindingList(std::vector<std::string>& out, std::string kind)
      : _out(out), _kind(std::move(kind)) {}
  ~FindingList() {
    if (_count > kListedPerKind)
      _out.push_back(_kind + ": " + std::to_string(_count - kListedPerKind) + " more like these");
  }
  FindingList(const FindingList&) = delete;
  FindingList& operator=(const FindingList&) = delete;
  void add(const std::string& text) {
    if (++_count <= kListedPerKind) _out.push_back(_kind + ": " + text);
  }

 private:
  std::vector<std::string>& _out;
  std::string _kind;
  size_t _count = 0;
};

}  // namespace

const char* soakEndName(SoakEnd end) {
  switch (end) {
    case SoakEnd::None: return "none";
    case SoakEnd::DeviceClose: return "device close";
    case SoakEnd::MidFrame: return "close mid-frame";
    case SoakEnd::Oversize: return "oversize length";
    case SoakEnd::Detach: return "detach";
    case SoakEnd::IdleExit: return "idle exit";
    case SoakEnd::BrokerRestart: return "broker restart";
  }
  // Reached by a value that has no case above. check uses these names as the keys of its counts,
  // so two ends with the same name would be counted as one.
  return "?";
}

// Decides which links owe the parent a "ConnectionInvalid" in _checkConnectionInvalid. An idle
// exit owes none, and neither does a link whose cause was not recorded.
bool soakEndIsBreak(SoakEnd end) { return end != SoakEnd::None && end != SoakEnd::IdleExit; }

// Only these ends excuse a missing device message. After any other cause, such as a close
// mid-frame, whole messages written earlier must still reach the parent.
bool soakEndMayLoseDeviceBytes(SoakEnd end) {
  return end == SoakEnd::Detach || end == SoakEnd::BrokerRestart;
}

uint32_t SoakLedger::parentWillSend(int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  _parentSentNs.push_back(nowNs);
  // The size after the append is the number of this message: the first call gives 1, and its time
  // lies at index 0, where _checkParentToDevice looks it up.
  return static_cast<uint32_t>(_parentSentNs.size());
}

void SoakLedger::parentGotDeviceMessage(uint32_t deviceSeq) {
  std::lock_guard<std::mutex> hold(_mutex);
  // Messages and break notices share one list because _checkConnectionInvalid needs to know how
  // many notices came before each message.
  _parentRecords.push_back({ParentEvent::DeviceMessage, deviceSeq});
}

void SoakLedger::parentGotConnectionInvalid() {
  std::lock_guard<std::mutex> hold(_mutex);
  _parentRecords.push_back({ParentEvent::ConnectionInvalid, 0});
}

uint32_t SoakLedger::connectionOpened(uint64_t deviceID, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  SoakConnection connection;
  connection.deviceID = deviceID;
  connection.acceptNs = nowNs;
  // Links have to be added in the order they were accepted: _endBetween takes the next entry as
  // the link that followed, and the checks walk the links in this order.
  _connections.push_back(std::move(connection));
  return static_cast<uint32_t>(_connections.size());
}

bool SoakLedger::setCause(uint32_t connection, SoakEnd cause, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  SoakConnection& c = _connections.at(connection - 1);
  // The first cause wins, and its time stays too; a later one changes nothing and gets false. Link
  // number 0 wraps to a huge index, for which at() throws.
  if (c.cause != SoakEnd::None) return false;
  c.cause = cause;
  c.causeNs = nowNs;
  return true;
}

void SoakLedger::connectionEnded(uint32_t connection, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  SoakConnection& c = _connections.at(connection - 1);
  c.ended = true;
  c.endNs = nowNs;
}

void SoakLedger::deviceGotCapabilities(uint32_t connection, bool carriesLibraryIdentifier) {
  std::lock_guard<std::mutex> hold(_mutex);
  SoakConnection& c = _connections.at(connection - 1);
  const std::string where = "link " + std::to_string(connection);
  // The conditions form one chain, so a message yields at most one finding, the first that
  // applies.
  if (!_library) {
    _findings.push_back("capabilities: " + where +
                        " got \"Capabilities\" though no library identifier was set");
  } else if (c.sawCapabilities) {
    _findings.push_back("capabilities: " + where + " got \"Capabilities\" twice");
  } else if (!c.parentSeqs.empty()) {
    _findings.push_back("capabilities: " + where + " got \"Capabilities\" after parent message " +
                        std::to_string(c.parentSeqs.back()));
  } else if (!carriesLibraryIdentifier) {
    _findings.push_back("capabilities: " + where +
                        " got \"Capabilities\" without the library identifier");
  }
  // Set even after a finding, so that the parent messages that follow are not reported as well for
  // lacking "Capabilities".
  c.sawCapabilities = true;
}

void SoakLedger::deviceGotParentMessage(uint32_t connection, uint32_t seq, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  SoakConnection& c = _connections.at(connection - 1);
  // The test for an empty parentSeqs limits this finding to the first parent message of a link.
  if (_library && !c.sawCapabilities && c.parentSeqs.empty())
    _findings.push_back("capabilities: link " + std::to_string(connection) +
                        " carried parent message " + std::to_string(seq) +
                        " before any \"Capabilities\"");
  c.parentSeqs.push_back(seq);
  // Both vectors grow together, so index k gives a message and its arrival time.
  c.parentNs.push_back(nowNs);
}

uint32_t SoakLedger::deviceWillSend(uint32_t connection, DeviceKind kind, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(_mutex);
  // The number stays taken even if the write fails: deviceSendFailed only marks the entry, later
  // numbers do not shift, and _checkDeviceToParent leaves it out of the totals.
  _deviceSent.push_back({nowNs, connection, kind, false});
  return static_cast<uint32_t>(_deviceSent.size());
}

void SoakLedger::deviceSendFailed(uint32_t seq) {
  std::lock_guard<std::mutex> hold(_mutex);
  _deviceSent.at(seq - 1).failed = true;
}

void SoakLedger::wakePosted(bool heard, bool due, const std::string& when,
                            const std::string& excuse) {
  std::lock_guard<std::mutex> hold(_mutex);
  ++_wakes;
  // The flags add as 0 or 1. An unheard wake goes one of two ways: not due, it is counted under
  // its excuse; due, it becomes a finding.
  _wakesUnheard += !heard;
  _wakesDue += due;
  if (!heard && !due) ++_wakesExcused[excuse.empty() ? "not due" : excuse];
  if (due && !heard) {
    ++_wakesDueUnheard;
    _findings.push_back(
        "notifier: an idle-wake notification " + when +
        " reached no listener of tqh's, though the device was attached and paired, nothing was "
        "pending and the retry pauses after the last fault were over");
  }
}

void SoakLedger::closingBegins() {
  std::lock_guard<std::mutex> hold(_mutex);
  // The first number that falls into the closing: after 40 messages this is 41, and message 40 is
  // still owed. The added 1 also keeps it from being 0, which means that closing has not begun.
  _closingParentSeq = static_cast<uint32_t>(_parentSentNs.size()) + 1;
  _closingDeviceSeq = static_cast<uint32_t>(_deviceSent.size()) + 1;
}

void SoakLedger::quietMoment() {
  std::lock_guard<std::mutex> hold(_mutex);
  uint64_t invalid = 0;
  for (const ParentRecord& r : _parentRecords) invalid += r.event == ParentEvent::ConnectionInvalid;
  // Holds the notices and links so far; a later call replaces it, so the check sees the last quiet
  // moment only.
  _quiet = std::make_pair(invalid, _connections.size());
}

void SoakLedger::finding(const std::string& text) {
  std::lock_guard<std::mutex> hold(_mutex);
  _findings.push_back(text);
}

std::vector<std::string> SoakLedger::findings() const {
  std::lock_guard<std::mutex> hold(_mutex);
  return _findings;
}

size_t SoakLedger::connectionCount() const {
  std::lock_guard<std::mutex> hold(_mutex);
  return _connections.size();
}

std::optional<SoakConnection> SoakLedger::connection(uint32_t index) const {
  std::lock_guard<std::mutex> hold(_mutex);
  // Unlike the recording methods, this answers a number out of range with nothing instead of
  // throwing.
  if (index == 0 || index > _connections.size()) return std::nullopt;
  return _connections[index - 1];
}

std::vector<std::string> SoakLedger::check(Totals& totals) const {
  // Held for the whole judgement, so the private checks must not lock _mutex themselves. Several
  // totals are added to rather than set, so the caller should pass a fresh Totals.
  std::lock_guard<std::mutex> hold(_mutex);
  std::vector<std::string> out = _findings;
  for (const SoakConnection& c : _connections) {
    ++totals.ends[soakEndName(c.cause)];
    totals.idleExits += c.cause == SoakEnd::IdleExit;
  }
  totals.wakes = _wakes;
  totals.wakesUnheard = _wakesUnheard;
  totals.wakesDue = _wakesDue;
  totals.wakesDueUnheard = _wakesDueUnheard;
  totals.wakesExcused = _wakesExcused;
  _checkParentToDevice(out, totals);
  _checkDeviceToParent(out, totals);
  _checkConnectionInvalid(out, totals);
  return out;
}

// Tells whether any link was going down at some time from `from` to `to`, both included. A break
// outweighs idle exits and ends the search at once.
SoakLedger::EndBetween SoakLedger::_endBetween(int64_t from, int64_t to) const {
  EndBetween found = EndBetween::None;
  for (size_t i = 0; i < _connections.size(); ++i) {
    const SoakConnection& c = _connections[i];
    // A link that is still up with no cause cannot explain a loss. One that has a cause but has
    // not ended yet can.
    if (!c.ended && c.cause == SoakEnd::None) continue;
    // The span in which the link was going down: from its cause (when the
    // device set one) until tqh made its next link. tqh learns of the end
    // after the device does, and drops what it hands the dead link until
    // then; after its next link exists, it queues for that one.
    const int64_t first = c.cause != SoakEnd::None ? c.causeNs : c.endNs;
    // The newest link has no successor, so its span stays open to the end of time.
    int64_t last = i + 1 < _connections.size() ? _connections[i + 1].acceptNs
                                               : std::numeric_limits<int64_t>::max();
    // The next link can be accepted before this one's end is seen: with the accept at 160 and the
    // end at 180, the span runs to 180.
    if (c.ended && c.endNs > last) last = c.endNs;
    // With a cause at 100 and the next link at 160, a message sent at 130 that is missed at 200
    // overlaps the span. One sent at 170 does not, as 160 lies before it.
    if (first > to || last < from) continue;
    // A link that ended without a recorded cause counts as a break here too.
    if (c.cause != SoakEnd::IdleExit) return EndBetween::Break;
    found = EndBetween::IdleExitsOnly;
  }
  return found;
}

// Parent to device: one order across every link, no message twice, and a
// message missing only where a link broke after it was sent and before the
// next one arrived, on another link. Messages sent once the parent began
// to close may be lost with tqh's end.
void SoakLedger::_checkParentToDevice(std::vector<std::string>& out, Totals& totals) const {
  FindingList order(out, "parent order");
  FindingList loss(out, "parent loss");
  const uint32_t sent = static_cast<uint32_t>(_parentSentNs.size());
  totals.parentSent = sent;

  struct Arrival {
    uint32_t seq;
    uint32_t connection;
    int64_t ns;
  };
  // Filled link by link in accept order, and within a link in the order of receipt. It is not
  // sorted by time, since the order has to hold across links.
  std::vector<Arrival> arrivals;
  for (uint32_t i = 0; i < _connections.size(); ++i) {
    const SoakConnection& c = _connections[i];
    for (size_t k = 0; k < c.parentSeqs.size(); ++k)
      arrivals.push_back({c.parentSeqs[k], i + 1, c.parentNs[k]});
  }
  totals.parentDelivered = arrivals.size();

  std::optional<Arrival> previous;
  uint32_t expectedNext = 1;  // the lowest seq not yet accounted for
  // Judges the missing run first..last, both included, so 4..6 counts 3. `next` is the arrival
  // that revealed the gap, or null when nothing came after it.
  const auto judgeGap = [&](uint32_t first, uint32_t last, const Arrival* next) {
    const uint64_t count = uint64_t{last} - first + 1;
    if (!next) {
      // The whole run must lie in the closing: with closing from 41, a missing 41..45 is excused,
      // while 39..45 is a finding.
      if (_closingParentSeq != 0 && first >= _closingParentSeq) {
        totals.parentLostAtClose += count;
        return;
      }
      loss.add("messages " + std::to_string(first) + ".." + std::to_string(last) +
               " never reached the device, and nothing after them did");
      return;
    }
    // Without an earlier arrival the gap counts as one between links, since a first link may have
    // broken before it delivered anything.
    const bool otherLink = !previous || previous->connection != next->connection;
    // The window opens when the first missing message was sent and closes when the next one
    // arrived. A gap inside one link is never excused by a break.
    const EndBetween end =
        otherLink ? _endBetween(_parentSentNs[first - 1], next->ns) : EndBetween::None;
    if (end == EndBetween::Break) {
      totals.parentLostInBreaks += count;
      ++totals.parentLossRuns;
      if (count > totals.parentLongestLossRun) totals.parentLongestLossRun = count;
      return;
    }
    if (end == EndBetween::IdleExitsOnly) {
      // The device reads each link to its end, so what it did not get
      // there tqh had not written: that goes to the next link.
      totals.parentLostInIdleExits += count;
      loss.add("messages " + std::to_string(first) + ".." + std::to_string(last) +
               " were lost across an idle exit, which loses nothing that tqh had not written");
      return;
    }
    loss.add("messages " + std::to_string(first) + ".." + std::to_string(last) + " were lost " +
             (otherLink
                  ? "with no link break after they were sent"
                  : "inside link " + std::to_string(next->connection) + " (between " +
                        std::to_string(previous->seq) + " and " + std::to_string(next->seq) + ")"));
  };
  for (const Arrival& a : arrivals) {
    // Tested before the number is used as an index. Such an arrival moves neither previous nor
    // expectedNext.
    if (a.seq == 0 || a.seq > sent) {
      order.add("link " + std::to_string(a.connection) + " carried message " +
                std::to_string(a.seq) + ", which the parent never sent");
      continue;
    }
    // Arrivals 1, 2, 5, 3, 6 show the rule: 5 has 3..4 judged as a gap, 3 is then reported as out
    // of order and skipped, and 6 follows 5 with no gap.
    if (previous && a.seq <= previous->seq) {
      order.add("message " + std::to_string(a.seq) + " on link " + std::to_string(a.connection) +
                " after message " + std::to_string(previous->seq) + " on link " +
                std::to_string(previous->connection) +
                (a.seq == previous->seq ? " (twice)" : " (out of order)"));
      continue;
    }
    if (a.seq > expectedNext) judgeGap(expectedNext, a.seq - 1, &a);
    expectedNext = a.seq + 1;
    previous = a;
  }
  if (expectedNext <= sent) judgeGap(expectedNext, sent, nullptr);
}

// Device to parent: every message of the device other than "Pong" reaches
// the parent, in order, unless its link ended in a way that can drop bytes
// already written (a detachment), or the parent was closing. A "Pong" never reaches it.
void SoakLedger::_checkDeviceToParent(std::vector<std::string>& out, Totals& totals) const {
  FindingList order(out, "device order");
  FindingList loss(out, "device loss");
  std::vector<bool> arrived(_deviceSent.size(), false);
  uint32_t last = 0;
  for (const ParentRecord& r : _parentRecords) {
    if (r.event != ParentEvent::DeviceMessage) continue;
    if (r.deviceSeq == 0 || r.deviceSeq > _deviceSent.size()) {
      order.add("the parent got device message " + std::to_string(r.deviceSeq) +
                ", which the device never sent");
      continue;
    }
    const DeviceSent& d = _deviceSent[r.deviceSeq - 1];
    if (d.kind == DeviceKind::Pong) {
      order.add("the parent got the device's \"Pong\" " + std::to_string(r.deviceSeq));
      continue;
    }
    // `last` is the highest message accepted so far. One that comes after a higher one is not
    // marked as arrived, so the loop below judges it as missing too.
    if (r.deviceSeq <= last) {
      order.add("the parent got device message " + std::to_string(r.deviceSeq) + " after " +
                std::to_string(last));
      continue;
    }
    last = r.deviceSeq;
    arrived[r.deviceSeq - 1] = true;
  }
  for (uint32_t i = 0; i < _deviceSent.size(); ++i) {
    const DeviceSent& d = _deviceSent[i];
    // A message that could not be written is owed to nobody and counts neither as sent nor as
    // lost.
    if (d.failed) continue;
    ++totals.deviceSent;
    if (d.kind == DeviceKind::Pong) {
      ++totals.deviceConsumed;
      continue;
    }
    if (arrived[i]) {
      ++totals.deviceDelivered;
      continue;
    }
    const uint32_t seq = i + 1;
    const SoakConnection& c = _connections.at(d.connection - 1);
    // The closing is tested before the cause, so a message sent during it counts as lost at close
    // even if its link was detached.
    if (_closingDeviceSeq != 0 && seq >= _closingDeviceSeq) {
      ++totals.deviceLostAtClose;
    } else if (soakEndMayLoseDeviceBytes(c.cause)) {
      ++totals.deviceLostInBreaks;
    } else {
      loss.add("device message " + std::to_string(seq) + " on link " +
               std::to_string(d.connection) + " (which ended by " + soakEndName(c.cause) +
               ") never reached the parent");
    }
  }
}

// Every broken link that tqh learnt of gives the parent one
// "ConnectionInvalid", before anything from the next link. So when a
// device message of link j reaches the parent, the parent has had exactly
// one for each break among links 1..j-1.
void SoakLedger::_checkConnectionInvalid(std::vector<std::string>& out, Totals& totals) const {
  FindingList mismatch(out, "ConnectionInvalid");
  std::vector<uint64_t> breaksBefore(_connections.size() + 1,
                                     0);  // breaks among links 1..j-1, by j
  // With the causes detach, idle exit, oversize and a fourth link, breaksBefore is 0, 1, 1, 2 for
  // j = 1..4: a link's own break counts only for the links after it.
  for (size_t j = 1; j <= _connections.size(); ++j)
    breaksBefore[j] = breaksBefore[j - 1] + (j >= 2 && soakEndIsBreak(_connections[j - 2].cause));
  uint64_t invalid = 0;
  uint32_t lastChecked = 0;  // report each link once
  for (const ParentRecord& r : _parentRecords) {
    if (r.event == ParentEvent::ConnectionInvalid) {
      ++invalid;
      continue;
    }
    // Numbers that were never sent are already reported by _checkDeviceToParent; here they would
    // only index past the vector.
    if (r.deviceSeq == 0 || r.deviceSeq > _deviceSent.size()) continue;
    const uint32_t j = _deviceSent[r.deviceSeq - 1].connection;
    if (j == lastChecked || j == 0 || j > _connections.size()) continue;
    // lastChecked moves only on a mismatch, so every message of a link that still agrees is
    // compared, and a notice that comes too early shows at the next message.
    if (invalid != breaksBefore[j]) {
      lastChecked = j;
      mismatch.add("a message of link " + std::to_string(j) + " reached the parent after " +
                   std::to_string(invalid) + " \"ConnectionInvalid\", but links 1.." +
                   std::to_string(j - 1) + " had " + std::to_string(breaksBefore[j]) + " breaks");
    }
  }
  totals.connectionInvalid = invalid;
  uint64_t breaks = 0;
  for (const SoakConnection& c : _connections) breaks += soakEndIsBreak(c.cause);
  // Only a surplus is a finding here, since tqh may not have learnt of the last break.
  if (invalid > breaks)
    mismatch.add("the parent got " + std::to_string(invalid) + " but only " +
                 std::to_string(breaks) + " links broke");
  if (_quiet) {
    const auto [quietInvalid, links] = *_quiet;
    uint64_t quietBreaks = 0;
    // Leaves out the newest link, which was up at that moment even if it has a cause by now.
    // Written as j + 1 < links, the test also holds for 0 links, where links - 1 would wrap.
    for (size_t j = 0; j + 1 < links; ++j) quietBreaks += soakEndIsBreak(_connections[j].cause);
    if (quietInvalid != quietBreaks)
      mismatch.add("at the last quiet moment (link " + std::to_string(links) +
                   " up) the parent had " + std::to_string(quietInvalid) + " for " +
                   std::to_string(quietBreaks) + " breaks");
  }
}
