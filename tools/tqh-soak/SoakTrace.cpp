/*
 * Reads what tqh left in the run's folder and holds it against what both ends of the soak
 * recorded. The trace check first gathers the events of each parent message and counts those of
 * the device's messages. It then reduces each parent message to one fate and compares fates and
 * counts with the ledger. The log check stands apart and shares no state with it. Both answer with
 * findings as text, an empty list when everything agrees; a malformed line becomes a finding and
 * reading goes on.
 */
#include "tools/tqh-soak/SoakTrace.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

using nlohmann::json;

// `summary` is written only at the very end: a missing trace or dropped lines return before it and
// leave it as the caller passed it.
std::vector<std::string> soakCheckTrace(const std::string& tracePath, const SoakLedger& ledger,
                                        std::string& summary) {
  std::vector<std::string> out;
  std::ifstream in(tracePath);
  if (!in) return {"trace: tqh wrote no trace at " + tracePath};
  std::map<uint64_t, std::vector<std::string>> parent;  // events by p
  uint64_t relayed = 0, pongs = 0, deviceMessages = 0, deviceFates = 0, dropped = 0;
  bool ended = false;
  uint64_t queuedAtEnd = 0;
  size_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    // With exceptions off, text that is not JSON parses to a discarded value, so a broken line
    // costs one finding and not the whole check.
    const json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("ev")) {
      out.push_back("trace: line " + std::to_string(number) + " is not a trace event");
      continue;
    }
    const std::string ev = line["ev"];
    if (ev == "trace-dropped") dropped += line.value("lines", uint64_t{0});
    if (ev == "end") {
      ended = true;
      queuedAtEnd = line.value("queued", uint64_t{0});
    }
    if (line.contains("p")) parent[line["p"].get<uint64_t>()].push_back(ev);
    if (line.contains("d")) {
      // Arrivals and fates must balance at the end. An undecodable message is its own fate, so its
      // one line counts on both sides: 3 "device-message", 1 "device-undecodable", 2 "relayed" and
      // 1 "consumed" give 4 messages and 4 fates.
      if (ev == "device-message" || ev == "device-undecodable") ++deviceMessages;
      if (ev == "relayed") ++relayed;
      if (ev == "consumed" && line.value("by", "") == "Pong") ++pongs;
      if (ev == "relayed" || ev == "consumed" || ev == "device-undecodable") ++deviceFates;
    }
  }
  if (dropped > 0) {
    // The buffer is far above what a soak writes at once: a loss means the
    // trace cannot be judged, and says so.
    out.push_back("trace: " + std::to_string(dropped) + " trace lines were dropped");
    return out;
  }
  if (!ended) out.push_back("trace: no \"end\" line");

  // What the device got, by the parent's numbers.
  std::set<uint64_t> delivered;
  // Links are numbered from 1. The set joins what came over all of them, so a number seen on two
  // links is held once.
  for (uint32_t i = 1; i <= ledger.connectionCount(); ++i)
    if (const auto c = ledger.connection(i))
      for (uint32_t seq : c->parentSeqs) delivered.insert(seq);
  std::map<std::string, uint64_t> fates;
  for (const auto& entry : parent) {
    const uint64_t p = entry.first;
    const std::vector<std::string>& events = entry.second;
    const auto count = [&events](const char* ev) {
      return std::count(events.begin(), events.end(), ev);
    };
    const std::string id = "p " + std::to_string(p);
    if (count("parent-message") != 1) {
      out.push_back("trace: " + id + " has " + std::to_string(count("parent-message")) +
                    " message lines");
      continue;
    }
    // A message that a link shut down for an idle exit handed back waits
    // in the queue again: each "handed-back" undoes one "handed".
    const auto handedBack = count("handed-back");
    // Example: handed, handed back, handed again gives 2 - 1 = 1, so the message went out; handed
    // and handed back gives 0, so it is waiting again.
    const auto handed = count("handed") - handedBack;
    // Sent, consumed and undecodable exclude one another. "lost" only qualifies a message that was
    // handed to a link, so it may not outnumber those; a negative count means one was handed back
    // without having been handed over.
    if (handed < 0 || handed + count("consumed") + count("parent-undecodable") > 1 ||
        count("lost") > handed || count("queued") > 1) {
      out.push_back("trace: " + id + " has more than one fate");
      continue;
    }
    // Counted beside the fate, once per message however often it came back, so this number
    // overlaps with sent, lost and queued.
    if (handedBack > 0) ++fates["handed back"];
    // The order decides: a lost message was also handed over, so "lost" is asked before "sent",
    // and a message keeps its "queued" event after it has moved on, so that is asked last.
    const char* fate = count("refused")                ? "refused"
                       : count("lost")                 ? "lost"
                       : handed                        ? "sent"
                       : count("consumed")             ? "consumed"
                       : count("parent-undecodable")   ? "undecodable"
                       : count("queued") || handedBack ? "queued at the end"
                                                       : nullptr;
    if (!fate) {
      out.push_back("trace: " + id + " has no fate");
      continue;
    }
    ++fates[fate];
    // The parent numbers its messages as it sends them, one frame each, so
    // the trace's ids are its numbers.
    const bool got = delivered.count(p) != 0;
    // Only this direction is a finding; a message that is "sent" but did not reach the device is
    // not reported here.
    if (got && std::string(fate) != "sent")
      out.push_back("trace: " + id + " reached the device but is " + fate);
  }
  for (uint64_t seq : delivered)
    if (!parent.count(seq))
      out.push_back("trace: the device got parent message " + std::to_string(seq) +
                    ", which the trace does not name");
  // A fate nobody had reads as 0 through the map, so an empty queue compares cleanly with
  // "queued":0. Without an "end" line the expected number is 0 too.
  if (fates["queued at the end"] != queuedAtEnd)
    out.push_back("trace: " + std::to_string(fates["queued at the end"]) +
                  " messages still queued, \"end\" says " + std::to_string(queuedAtEnd));
  if (deviceFates != deviceMessages)
    out.push_back("trace: " + std::to_string(deviceMessages) + " device messages, " +
                  std::to_string(deviceFates) + " fates");

  SoakLedger::Totals totals;
  // Called for the totals it fills in, which the next two comparisons need.
  ledger.check(totals);
  // The two bounds point opposite ways. The parent gets messages only after tqh relayed them, so 5
  // relayed and 4 received is fine, but 4 and 5 is not; a "Pong" reaches tqh only after the device
  // sent it, so tqh may have consumed fewer but not more.
  if (relayed < totals.deviceDelivered)
    out.push_back("trace: " + std::to_string(relayed) + " relayed, the parent got " +
                  std::to_string(totals.deviceDelivered));
  if (pongs > totals.deviceConsumed)
    out.push_back("trace: " + std::to_string(pongs) + " \"Pong\" consumed, the device sent " +
                  std::to_string(totals.deviceConsumed));
  summary = std::to_string(parent.size()) + " from the parent: " + std::to_string(fates["sent"]) +
            " sent, " + std::to_string(fates["lost"]) + " lost, " +
            std::to_string(fates["queued at the end"]) + " queued at the end, " +
            std::to_string(fates["handed back"]) + " handed back by idle exits; " +
            std::to_string(deviceMessages) + " from the device: " + std::to_string(relayed) +
            " relayed, " + std::to_string(pongs) + " \"Pong\" consumed";
  return out;
}

// A log that cannot be opened reads as no state lines, which is a finding as soon as one signal
// was sent.
std::vector<std::string> soakCheckStateLines(const std::string& logPath, size_t signals) {
  std::ifstream in(logPath);
  size_t lines = 0;
  std::vector<std::string> out;
  for (std::string text; std::getline(in, text);) {
    // A match at position 0 is a prefix test; other log lines are passed over.
    if (text.rfind("tqh state: ", 0) != 0) continue;
    ++lines;
    // The leading space keeps a key from matching the tail of a longer one, and also separates the
    // words of the finding. Each missing key gives a finding of its own.
    for (const char* key :
         {" link=", " queued=", " from-parent=", " breaks=", " last-end=", " notifier="})
      if (text.find(key) == std::string::npos)
        out.push_back("state: a state line without" + std::string(key) + ": " + text);
  }
  if (lines != signals)
    out.push_back("state: " + std::to_string(signals) + " SIGUSR1 gave " + std::to_string(lines) +
                  " state lines");
  return out;
}
