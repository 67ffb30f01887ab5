/*
 * Boils a session down to one JSON object and writes the text form from that object alone.
 * ordered_json keeps keys in the order they are inserted, so the order of statements in
 * summaryJson is the order of the JSON output. printSummary looks the same keys up by name in a
 * const object, where a missing key is not allowed, so a key renamed or removed in one function
 * must be changed in the other too.
 */
#include "tools/tqh-trace/TraceSummary.h"

#include <cstdint>
#include <span>
#include <string>

#include "tools/tqh-trace/TraceTimeline.h"

namespace {

using nlohmann::ordered_json;

// Skipped lines the text form names.
constexpr size_t kSkippedNamed = 5;

// The fates each direction can reach, in the order the summary lists them;
// "open" is added only when the trace was cut before some fate.
constexpr TraceFate kParentFates[] = {TraceFate::Consumed, TraceFate::Sent, TraceFate::Lost,
                                      TraceFate::Undecodable, TraceFate::UnsentAtExit};
constexpr TraceFate kDeviceFates[] = {TraceFate::Relayed, TraceFate::Consumed,
                                      TraceFate::Undecodable};

ordered_json direction(const std::map<int64_t, TraceMessage>& messages,
                       std::span<const TraceFate> fates) {
  ordered_json counts = ordered_json::object();
  // Seeding each listed fate with 0 fixes the order and makes fates that no message reached show
  // up as zeros.
  for (TraceFate fate : fates) counts[fateName(fate)] = 0;
  for (const auto& [id, m] : messages) {
    // Indexing with a new key inserts null, which the next line turns into 1. Three relayed device
    // messages and one open one give relayed 3, consumed 0, undecodable 0, and "open" 1 added at
    // the end.
    auto& count = counts[fateName(m.fate)];
    count = count.is_null() ? 1 : count.get<int64_t>() + 1;
  }
  // nlohmann turns a braced list of pairs that each begin with a string into an object, not an
  // array.
  return {{"messages", messages.size()}, {"fates", counts}};
}

int64_t total(const std::vector<TraceInterval>& intervals) {
  // Overlaps count twice: 0 to 10 and 5 to 15 add up to 20. Comparing with INT64_MAX - sum keeps
  // the test itself from overflowing, which relies on no interval being negative.
  int64_t sum = 0;
  // Saturating: intervals that overlap (a trace that makes no sense) could
  // otherwise add up past the range.
  for (const auto& i : intervals)
    sum = i.to - i.from > INT64_MAX - sum ? INT64_MAX : sum + (i.to - i.from);
  return sum;
}

std::string seconds(const ordered_json& micros) {
  return formatSeconds(micros.get<int64_t>()) + " s";
}

// "1 device closed, 2 idle exit" from {"device closed": 1, "idle exit": 2}.
std::string counts(const ordered_json& object) {
  std::string text;
  for (const auto& [key, value] : object.items()) {
    if (!text.empty()) text += ", ";
    text += std::to_string(value.get<int64_t>()) + " " + key;
  }
  // Zero counts are still written, as in "0 lost"; "none" appears only for an object without keys,
  // such as the causes when no link has ended.
  return text.empty() ? "none" : text;
}

}  // namespace

ordered_json summaryJson(const TraceSession& session) {
  ordered_json summary;
  const auto& start = session.log().start;
  // A run without a start gets an explicit null, not a missing key, because printSummary tests for
  // null to choose its heading. The end below follows the same rule.
  summary["start"] =
      start ? ordered_json{{"wall", start->wall},
                           {"pid", start->pid},
                           {"target", start->target},
                           {"library", start->library ? ordered_json(*start->library) : nullptr},
                           {"version", start->version},
                           {"bodies", start->bodies}}
            : ordered_json(nullptr);
  const TraceEvent* end = session.end();
  summary["end"] =
      end ? ordered_json{{"reason", end->text}, {"queued", end->count}} : ordered_json(nullptr);
  summary["duration_us"] = session.duration();
  summary["parent"] = direction(session.parentMessages(), kParentFates);
  summary["device"] = direction(session.deviceMessages(), kDeviceFates);

  ordered_json ended = ordered_json::object();
  int64_t up = 0, upAtEnd = 0;
  for (const auto& [number, link] : session.links()) {
    // Links known only from other events, such as a service step, never came up and are left out.
    // Each link counted here lands either under a cause or in upAtEnd, so three links with one
    // still up give two ended.
    if (!link.upT) continue;
    ++up;
    // Testing downT as well makes a link that went down without a cause count as ended.
    if (link.cause.empty() && !link.downT) {
      ++upAtEnd;
      continue;
    }
    auto& count = ended[link.cause];
    count = count.is_null() ? 1 : count.get<int64_t>() + 1;
  }
  summary["links"] = {{"count", up},
                      {"ended", ended},
                      {"up at end", upAtEnd},
                      {"service failures", session.serviceFailures()}};
  // Linked intervals are made only by the constructor's closing step, so a session built on an
  // empty log and grown with follow() reports 0 here.
  summary["linked_us"] = total(session.linked());
  summary["searching_us"] = total(session.searching());
  summary["longest_gap_us"] = session.longestGap();
  summary["longest_gap_at_us"] = session.longestGapAt();
  summary["dropped_lines"] = session.droppedLines();
  // Starting from an explicit array makes a trace without problems give [] instead of null.
  ordered_json skipped = ordered_json::array();
  for (const auto& problem : session.log().problems)
    skipped.push_back({{"line", problem.line}, {"reason", problem.reason}});
  summary["skipped_lines"] = skipped;
  return summary;
}

void printSummary(std::ostream& out, const ordered_json& s) {
  if (s["start"].is_null()) {
    out << "trace without a start event";
  } else {
    const auto& start = s["start"];
    // Streaming a JSON string would print its quotes, so strings go through get<std::string>(),
    // while numbers are streamed as they are.
    out << "tqh " << start["version"].get<std::string>() << " pid " << start["pid"] << " for "
        << start["target"].get<std::string>() << ", started " << start["wall"].get<std::string>();
  }
  out << ", " << seconds(s["duration_us"]) << ", ";
  if (s["end"].is_null())
    out << "no end (cut short)\n";
  else
    out << "ended: " << s["end"]["reason"].get<std::string>() << "\n";
  for (const auto& [key, title] :
       {std::pair{"parent", "parent \u2192 device"}, {"device", "device \u2192 parent"}}) {
    const auto& d = s[key];
    out << title << ": " << d["messages"] << " messages: " << counts(d["fates"]) << "\n";
  }
  const auto& links = s["links"];
  // Without any link this reads "links: 0 (none), 0 service steps failed" when no step failed
  // either.
  out << "links: " << links["count"] << " (" << counts(links["ended"]);
  if (links["up at end"].get<int64_t>() > 0) out << ", " << links["up at end"] << " up at the end";
  out << "), " << links["service failures"] << " service steps failed\n";
  out << "time linked: " << seconds(s["linked_us"]) << ", searching: " << seconds(s["searching_us"])
      << "\n";
  out << "longest gap between events: " << seconds(s["longest_gap_us"]) << " (from "
      << seconds(s["longest_gap_at_us"]) << ")\n";
  out << "trace lines dropped: " << s["dropped_lines"] << "\n";
  // The first few skipped lines by number; --json lists them all.
  const auto& skipped = s["skipped_lines"];
  out << "lines skipped: " << skipped.size();
  // The first entry brings the opening parenthesis, and the closing one is added only if there was
  // an entry. With seven skipped lines, five are named and the list ends in ", 2 more)".
  std::string lines;
  for (size_t i = 0; i < skipped.size() && i < kSkippedNamed; ++i)
    lines += (lines.empty() ? " (line " : ", line ") + skipped[i]["line"].dump() + ": " +
             skipped[i]["reason"].get<std::string>();
  if (skipped.size() > kSkippedNamed)
    lines += ", " + std::to_string(skipped.size() - kSkippedNamed) + " more";
  out << lines << (lines.empty() ? "" : ")") << "\n";
}
