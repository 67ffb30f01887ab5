// The summary of a trace: messages each way and their fates, links by how
// they ended, time linked and searching, the longest gap, lines dropped and
// skipped. One JSON object holds it (`--summary --json`); the text form is
// written from that object, so both always say the same. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "tools/tqh-trace/TraceSession.h"

nlohmann::ordered_json summaryJson(const TraceSession& session);
void printSummary(std::ostream& out, const nlohmann::ordered_json& summary);
