// The sequence chart of a trace: parent, tqh and device as columns, time
// going down, an arrow per message coloured by its fate, bands for the
// links and for the searches between them. Self-contained SVG (or an HTML
// page holding it): no fonts, scripts or links from outside. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "tools/tqh-trace/TraceSession.h"

struct TraceChartOptions {
  // At most this many arrows; the other messages are counted in bands, one
  // a slice of time. The messages with the rarer fates are drawn first.
  size_t maxArrows = 500;
  bool html = false;  // an HTML page around the SVG
};

std::string renderChart(const TraceSession& session, const TraceChartOptions& options);
