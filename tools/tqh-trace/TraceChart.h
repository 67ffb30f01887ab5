// The sequence chart of one run: parent, tqh and device as columns, time
// going down in rows (a row each drawn message leg, link event and count of
// messages without an arrow, so that nothing covers anything), idle gaps
// compressed and marked, an arrow per drawn message labelled with its
// command and coloured by its fate, bars for the links and searches, and
// the failed connection attempts. Self-contained SVG, or an HTML page
// holding it with zoom, pan and filters by fate and command: no fonts,
// scripts or links from outside. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "tools/tqh-trace/TraceSession.h"

struct TraceChartOptions {
  // At most this many arrows; the other messages are counted in rows
  // between them. Rarer fates first, then those around link events and
  // idle gaps, then runs spread over the session.
  size_t maxArrows = 500;
  bool html = false;  // an HTML page around the SVG
};

std::string renderChart(const TraceSession& session, const TraceChartOptions& options);
