// The text views of a trace: the timeline, one line an event, and one
// message's journey. Free functions over a TraceSession; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tqh-trace/TraceSession.h"

// Microseconds as seconds with six decimals ("1.204512").
std::string formatSeconds(int64_t micros);
// Parent ids as "#40–#42, #45" (runs of consecutive ids folded).
std::string idRanges(std::vector<int64_t> ids);
// How a message is named: "#17" from the parent, "#d5" from the device.
std::string messageLabel(const TraceMessage& message);

// The line of one event without its time, e.g.
// "parent → tqh   #17 Hello session 4 (527 B)"; nullopt for an event the
// timeline folds into another one's line (a "lost" its link-down lists).
std::optional<std::string> describeEvent(const TraceSession& session, const TraceEvent& event);

// The timeline's line of `event`, `text` being what describeEvent said of
// it: the time, the wall-clock time on the start line, the text, a newline.
std::string timelineLine(const TraceSession& session, const TraceEvent& event,
                         const std::string& text);

// Every event, in file order: "  1.204512  parent → tqh   #17 Hello ...".
// The first line also shows the start event's wall time.
void printTimeline(std::ostream& out, const TraceSession& session);

// The message's heading, every event of it with its time, and its fate.
void printJourney(std::ostream& out, const TraceSession& session, const TraceMessage& message);
