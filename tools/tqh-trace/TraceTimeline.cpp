/*
 * Puts events into words and lays them out as a timeline or as the journey of one message.
 * describeEvent chooses the words, timelineLine sets the time in front, and printTimeline and
 * printJourney walk the events. The wording draws on the session's records as well as the event,
 * so the same event can read differently once the session has taken in more of the trace: a lost
 * message has a line of its own only until its link is known to be down.
 */
#include "tools/tqh-trace/TraceTimeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// The direction column, padded so that the message ids line up; the arrow
// is one column wide on a terminal but three bytes.
std::string column(const std::string& direction) {
  // Width counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx.
  // "parent → tqh" is 14 bytes but 12 columns, so it gets two spaces. Text of 14 columns or more
  // still gets one, which keeps it apart from the label.
  size_t width = 0;
  for (unsigned char c : direction)
    if ((c & 0xC0) != 0x80) ++width;
  return direction + std::string(width < 14 ? 14 - width : 1, ' ');
}

std::string linkName(int64_t link) { return "link " + std::to_string(link); }

std::string what(const TraceMessage* m) {
  // The null test has to come first, as messageOf returns nullptr for an event whose message the
  // session does not hold.
  if (!m || !m->command) return "(no command)";
  return *m->command + " session " + std::to_string(m->session);
}

std::string bytes(int64_t size) { return "(" + std::to_string(size) + " B)"; }

std::string failure(const TraceEvent& event) {
  // Either part may be absent, and the space goes in only between two: code 5 with the detail
  // "refused" gives "error 5 refused", the detail alone just "refused".
  std::string text;
  if (event.code) text += "error " + std::to_string(*event.code);
  if (!event.detail.empty()) text += (text.empty() ? "" : " ") + event.detail;
  return text;
}

}  // namespace

std::string formatSeconds(int64_t micros) {
  char text[32];
  // The fraction is padded with zeros to six digits, so 1000042 becomes "1.000042" and not "1.42".
  // The largest int64_t needs 20 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, micros / 1000000, micros % 1000000);
  return text;
}

std::string idRanges(std::vector<int64_t> ids) {
  // Sorting comes first because std::unique drops only neighbouring duplicates, and a duplicate
  // left in would split a run. The vector is taken by value, so the caller's order is untouched.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string text;
  for (size_t i = 0; i < ids.size();) {
    // j moves to the last id of the run that starts at i. For 40, 41, 42, 45 the first pass stops
    // at 42 and writes "#40–#42", then i jumps to 45, which stands alone. Two neighbours already
    // fold into a range.
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += "#" + std::to_string(ids[i]);
    if (j > i) text += "\u2013#" + std::to_string(ids[j]);
    i = j + 1;
  }
  return text;
}

std::string messageLabel(const TraceMessage& message) {
  return (message.fromDevice ? "#d" : "#") + std::to_string(message.id);
}

std::optional<std::string> describeEvent(const TraceSession& session, const TraceEvent& event) {
  const TraceMessage* m = session.messageOf(event);
  // The label carries its own trailing space, so an event without a message leaves no gap in the
  // line.
  const std::string label = m ? messageLabel(*m) + " " : std::string();
  switch (event.kind) {
    case TraceKind::Start: {
      const auto& s = session.log().start;
      // The version, pid and target are kept in the log's start record, not in the event, hence
      // the short form when there is no such record.
      if (!s) return "start";
      return "start: tqh " + s->version + " pid " + std::to_string(s->pid) + " for " + s->target +
             (s->library ? ", library " + *s->library : std::string()) + ", bodies " +
             (s->bodies ? "on" : "off");
    }
    case TraceKind::End:
      return "end: " + event.text + ", " + std::to_string(event.count) + " queued";
    case TraceKind::Dropped: return "trace dropped " + std::to_string(event.count) + " lines";
    case TraceKind::ParentMessage:
      return column("parent \u2192 tqh") + label + what(m) + " " + bytes(event.size);
    case TraceKind::ParentUndecodable:
      return column("parent \u2192 tqh") + label + "undecodable " + bytes(event.size);
    case TraceKind::Consumed: return column("tqh") + label + "consumed by " + event.text;
    case TraceKind::Queued:
      return column("tqh queue") + label + "queued (depth " + std::to_string(event.count) + ", " +
             std::to_string(event.size) + " B)";
    case TraceKind::Handed:
      return column("tqh \u2192 " + linkName(event.link)) + label + "handed" +
             (event.flag ? " from the queue" : "");
    case TraceKind::Lost: {
      const auto& links = session.links();
      const auto it = links.find(event.link);
      // Once the link has a downT, its link-down line names the id, and nullopt keeps the timeline
      // from telling it twice. While a trace is being followed, the link-down may not have been
      // taken in yet, and the loss is then reported here.
      if (it != links.end() && it->second.downT) return std::nullopt;  // listed by its link-down
      return column(linkName(event.link)) + label + "lost";
    }
    case TraceKind::HandedBack:
      return column(linkName(event.link) + " \u2192 tqh queue") + label + "handed back";
    case TraceKind::DeviceMessage:
      return column(linkName(event.link) + " \u2192 tqh") + label + what(m) + " " +
             bytes(event.size);
    case TraceKind::DeviceUndecodable:
      return column(linkName(event.link) + " \u2192 tqh") + label + "undecodable " +
             bytes(event.size);
    case TraceKind::Relayed: return column("tqh \u2192 parent") + label + "relayed";
    case TraceKind::Search: return std::string("searching for the device");
    case TraceKind::Attached:
    case TraceKind::Detached:
      return "device " + event.text +
             (event.kind == TraceKind::Attached ? " attached" : " detached") + " (" + event.detail +
             (event.flag ? ", the target)" : ")");
    case TraceKind::Service:
      // A step that belongs to no link is introduced by its service's name instead of a link
      // number.
      return (event.link != 0 ? linkName(event.link) : "service " + event.service) + " " +
             event.text + (event.flag ? " ok" : " failed: " + failure(event));
    case TraceKind::LinkUp: return linkName(event.link) + " up (" + event.detail + ")";
    case TraceKind::LinkDown: {
      std::string text = linkName(event.link) + " down: " + event.text;
      if (event.code) text += " (errno " + std::to_string(*event.code) + ")";
      text += ", " + std::to_string(event.count) + " unsent";
      // The unsent count comes from the event, while the ids are those gathered from earlier lost
      // events, so the two need not agree. With 2 unsent and ids 40 and 41 the line ends in "2
      // unsent (#40–#41 lost)".
      const auto it = session.links().find(event.link);
      if (it != session.links().end() && !it->second.lostIds.empty())
        text += " (" + idRanges(it->second.lostIds) + " lost)";
      return text;
    }
    case TraceKind::IdleExit: return linkName(event.link) + " announces an idle exit";
    case TraceKind::Notifier:
      return "notifier " + event.text +
             (event.text == "deaf" ? ": " + failure(event) : std::string());
  }
  // Each kind returns from the switch, which has no default, so a compiler that checks enum
  // switches can point out a newly added kind.
  return std::nullopt;
}

namespace {

// The time column: seconds right-aligned in ten places.
std::string timeColumn(int64_t micros) {
  char time[32];
  // Ten is a minimum width: "1.204512" gets two leading spaces, while times from 1000 seconds on
  // take eleven places or more and push the rest of the line to the right.
  std::snprintf(time, sizeof time, "%10s  ", formatSeconds(micros).c_str());
  return time;
}

}  // namespace

std::string timelineLine(const TraceSession& session, const TraceEvent& event,
                         const std::string& text) {
  std::string line = timeColumn(event.t);
  if (event.kind == TraceKind::Start && session.log().start)
    line += session.log().start->wall + "  ";
  return line + text + '\n';
}

void printTimeline(std::ostream& out, const TraceSession& session) {
  // An event folded into another one's line gives nullopt and prints nothing, not even its time.
  for (const TraceEvent& event : session.log().events)
    if (const auto text = describeEvent(session, event)) out << timelineLine(session, event, *text);
}

void printJourney(std::ostream& out, const TraceSession& session, const TraceMessage& message) {
  out << messageLabel(message) << (message.fromDevice ? " from the device" : " from the parent");
  if (message.command) out << ": " << what(&message);
  out << ", " << message.size << " B\n";
  // The indexes refer to this session's log, so the message must come from the same session.
  for (size_t index : message.events) {
    const TraceEvent& event = session.log().events[index];
    // Losses are worded here because describeEvent returns nullopt for them once the link is down,
    // which would leave a time with no text in the journey.
    std::string text = event.kind == TraceKind::Lost
                           ? column(linkName(event.link)) + messageLabel(message) + " lost"
                           : describeEvent(session, event).value_or("");
    out << timeColumn(event.t) << text << '\n';
  }
  out << "  fate: " << fateName(message.fate);
  if (message.fate == TraceFate::Consumed) out << " by " << message.by;
  if (message.fate == TraceFate::Sent || message.fate == TraceFate::Lost)
    out << " on link " << message.link;
  if (message.fate == TraceFate::Lost) {
    // The cause is added only when the link's going down was recorded with one; otherwise the line
    // gives just the link number.
    const auto it = session.links().find(message.link);
    if (it != session.links().end() && !it->second.cause.empty())
      out << " (" << it->second.cause << ")";
  }
  if (message.fate == TraceFate::Open) out << " (the trace ends before it has one)";
  out << " at " << formatSeconds(message.fateT) << '\n';
}
