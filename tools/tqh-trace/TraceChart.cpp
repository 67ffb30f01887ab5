/*
 * Draws a trace session as one SVG text, built by appending to a single string. The constructor
 * fixes the duration and height, and y() turns each time into a position from those two, so they
 * must be set before anything is drawn. render() then writes the parts in paint order, since later
 * SVG elements cover earlier ones. Messages are sorted by rarity and time, and split between
 * single arrows and counted grey bands. Text from the trace passes through escape() on its way
 * into the markup.
 */
#include "tools/tqh-trace/TraceChart.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "tools/tqh-trace/TraceTimeline.h"

namespace {

// SVG user units. The space above kTop holds the heading, the legend and the column names, so
// moving any of those down means raising it.
constexpr double kWidth = 960;
constexpr double kParentX = 200, kHostX = 500, kDeviceX = 800;
constexpr double kTop = 110, kBottomMargin = 40;
// Slices of time into which the messages without an arrow are counted.
constexpr size_t kBundleSlices = 60;

struct FateStyle {
  TraceFate fate;
  const char* colour;
};
// Feeds the arrowheads, the legend and the arrow colours. A fate without a row would be drawn in
// the fallback grey and point to an arrowhead that is never defined.
constexpr FateStyle kFates[] = {
    {TraceFate::Sent, "#2e8b57"},        {TraceFate::Relayed, "#1f5fbf"},     {TraceFate::Consumed, "#8a8a8a"},
    {TraceFate::Lost, "#d62728"},        {TraceFate::Undecodable, "#e67e00"}, {TraceFate::UnsentAtExit, "#9b3fb5"},
    {TraceFate::Open, "#444444"},
};

// The result goes into ids and class names, where a space would end the name and start another.
std::string slug(TraceFate fate) {
  std::string name = fateName(fate);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// Text and attribute values as XML 1.0 takes them: markup escaped, and
// the characters it does not allow at all (control characters, U+FFFE,
// U+FFFF) replaced, so that no name in a trace breaks the chart.
std::string escape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // These are the UTF-8 bytes of U+FFFE and U+FFFF. compare() clips at the end of the text, so a
    // cut-off sequence just doesn't match. Adding 2 here and 1 in the loop steps over all three
    // bytes.
    if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // turn into spaces. A carriage return becomes a space too.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') out += ' ';
        else out += c;
    }
  }
  return out;
}

std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A fate rare enough to be worth an arrow before the common ones.
bool rare(TraceFate fate) {
  // Defined by exclusion, so a fate added later counts as rare until it is listed here.
  return fate != TraceFate::Sent && fate != TraceFate::Relayed && fate != TraceFate::Consumed;
}

// Keeps a reference to the session, which must outlive the chart, but its own copy of the options.
// One object renders once: a second render() would append to the first one's text.
class Chart {
 public:
  Chart(const TraceSession& session, const TraceChartOptions& options) : _session(session), _options(options) {
    // At least 1, because y() and bundles() divide by it and a trace may have no length.
    _duration = std::max<int64_t>(session.duration(), 1);
    const size_t messages = session.parentMessages().size() + session.deviceMessages().size();
    // An arrow counts as one row of ten units and a link as four, for its labels. With 100
    // messages and 2 links that is 108 rows, or 1080 units; the clamp keeps short and huge traces
    // readable.
    const double rows = double(std::min(messages, options.maxArrows)) + 4.0 * double(session.links().size());
    _height = std::clamp(rows * 10.0, 400.0, 6000.0);
  }

  std::string render() {
    const double total = kTop + _height + kBottomMargin;
    _out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(total) +
            "\" viewBox=\"0 0 " + num(kWidth) + " " + num(total) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    _out += "<title>" + escape(heading()) + "</title>\n<defs>\n";
    for (const auto& style : kFates)
      _out += "<marker id=\"head-" + slug(style.fate) +
              "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" markerHeight=\"7\" "
              "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
              style.colour + "\"/></marker>\n";
    _out += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    _out += "<text x=\"20\" y=\"24\" font-size=\"14\">" + escape(heading()) + "</text>\n";
    legend();
    // The order is the layering: bands at the bottom, then column lines and time grid, with the
    // arrows on top.
    bands();
    columns();
    axis();
    messages();
    _out += "</svg>\n";
    if (!_options.html) return _out;
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(heading()) +
           "</title></head>\n<body style=\"margin:0\">\n" + _out + "</body></html>\n";
  }

 private:
  // Linear, with time 0 at kTop. For a duration of 2000000 and a height of 400, time 500000 lands
  // at 110 + 100 = 210.
  double y(int64_t t) const { return kTop + double(t) / double(_duration) * _height; }

  // Returned unescaped, so each use must escape it. A trace without a start event gets only the
  // name and the duration.
  std::string heading() const {
    const auto& start = _session.log().start;
    std::string text = "tqh trace";
    if (start) text += ": " + start->target + ", pid " + std::to_string(start->pid) + ", " + start->wall;
    return text + ", " + formatSeconds(_session.duration()) + " s";
  }

  void legend() {
    _out += "<g class=\"legend\">\n";
    double x = 20;
    for (const auto& style : kFates) {
      _out += "<rect x=\"" + num(x) + "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" + style.colour + "\"/>";
      _out += "<text x=\"" + num(x + 16) + "\" y=\"46\">" + fateName(style.fate) + "</text>\n";
      // SVG text can't be measured here, so the width is estimated at 7 units a character plus 30
      // for the swatch and gaps; a name of four letters advances by 58.
      x += 30 + 7.0 * double(std::string(fateName(style.fate)).size());
    }
    _out += "</g>\n";
  }

  void columns() {
    for (const auto& [name, x] : {std::pair{"parent", kParentX}, {"tqh", kHostX}, {"device", kDeviceX}}) {
      _out += std::string("<g class=\"column\" data-name=\"") + name + "\">";
      _out += "<text x=\"" + num(x) + "\" y=\"" + num(kTop - 20) +
              "\" text-anchor=\"middle\" font-size=\"13\" font-weight=\"bold\">" + name + "</text>";
      _out += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop - 12) + "\" x2=\"" + num(x) + "\" y2=\"" +
              num(kTop + _height) + "\" stroke=\"#333\" stroke-width=\"1.5\"/></g>\n";
    }
  }

  void axis() {
    _out += "<g class=\"axis\">";
    const int64_t step = tickStep();
    for (int64_t t = 0; t <= _duration; t += step) {
      // The labels end left of the lines, with room for "9999.999999 s".
      _out += "<line x1=\"100\" y1=\"" + num(y(t)) + "\" x2=\"" + num(kWidth - 20) + "\" y2=\"" + num(y(t)) +
              "\" stroke=\"#eeeeee\"/>";
      _out += "<text x=\"96\" y=\"" + num(y(t) + 4) + "\" text-anchor=\"end\">" + formatSeconds(t) + " s</text>\n";
    }
    _out += "</g>\n";
  }

  // A round step (1, 2 or 5 times a power of ten microseconds) giving about ten ticks.
  int64_t tickStep() const {
    // Takes the first step of which ten cover the duration. For 3000000 microseconds, 200000
    // reaches only 2000000, so 500000 is chosen and gives ticks at 0 to 3000000, seven in all.
    for (int64_t step = 1;; step *= 10)
      for (int64_t factor : {1, 2, 5})
        if (step * factor * 10 >= _duration) return step * factor;
  }

  // A band from `from` to `to`; its top label at its left, or at its right
  // (a search band, whose label would meet the line below the link before).
  void band(const char* cls, const std::string& data, double x, double width, double from, double to,
            const std::string& fill, const std::string& top, const std::string& bottom, const std::string& tip,
            bool topAtRight = false) {
    // The class, `data` and `fill` are written as they are, so callers must pass finished markup;
    // the labels and the tip are escaped here.
    _out += std::string("<g class=\"") + cls + "\" " + data + "><title>" + escape(tip) + "</title>";
    // At least 2 units high, so that a band of no duration can still be seen and hovered over.
    _out += "<rect x=\"" + num(x) + "\" y=\"" + num(from) + "\" width=\"" + num(width) + "\" height=\"" +
            num(std::max(to - from, 2.0)) + "\" fill=\"" + fill + "\"/>";
    if (!top.empty())
      _out += "<text x=\"" + num(topAtRight ? x + width - 4 : x + 4) + "\" y=\"" + num(from + 12) + "\"" +
              (topAtRight ? " text-anchor=\"end\"" : "") + ">" + escape(top) + "</text>";
    // Placed below the band, but never closer to the top label than 14 units. A band from 100 to
    // 102 has its top label at 112 and this one at 126.
    if (!bottom.empty())
      _out += "<text x=\"" + num(x + 4) + "\" y=\"" + num(std::max(to, from + 14) + 12) + "\">" + escape(bottom) +
              "</text>";
    _out += "</g>\n";
  }

  void bands() {
    // Searches come first, so a link band covers a search band where the two touch.
    for (const auto& interval : _session.searching())
      band("search", "", kHostX + 8, kDeviceX - kHostX + 60, y(interval.from), y(interval.to), "#f3f0e0",
           "searching", "", "searching " + formatSeconds(interval.to - interval.from) + " s", true);
    for (const auto& [number, link] : _session.links()) {
      // A link that never came up has no start to draw from and is left out.
      if (!link.upT) continue;
      // A link without a down time was still up, so its band runs to the end of the trace.
      const int64_t to = link.downT.value_or(_session.duration());
      const std::string name = "link " + std::to_string(number) + " (" + link.transport + ")";
      const std::string down = link.downT ? "down: " + link.cause + ", " + std::to_string(link.unsent) + " unsent"
                                          : std::string("up at the end");
      band("link", "data-link=\"" + std::to_string(number) + "\"", kHostX + 8, kDeviceX - kHostX + 60, y(*link.upT),
           y(to), link.transport == "wifi" ? "#e3ecfa" : "#e2f4e6", name, down, name + ", " + down);
    }
  }

  void messages() {
    // Pointers into the session's own maps; they stay valid because the session is only read here.
    std::vector<const TraceMessage*> all;
    for (const auto* messages : {&_session.parentMessages(), &_session.deviceMessages()})
      for (const auto& [id, m] : *messages) all.push_back(&m);
    // Stable, so messages of equal rank and time keep their order, parent ones first, and the same
    // trace gives the same chart.
    std::stable_sort(all.begin(), all.end(), [](const TraceMessage* a, const TraceMessage* b) {
      if (rare(a->fate) != rare(b->fate)) return rare(a->fate);
      return a->firstT < b->firstT;
    });
    // With 500 arrows, 20 rare messages and 2980 common ones, all the rare ones and the 480
    // earliest common ones are drawn, and 2500 are left to bundles().
    const size_t drawn = std::min(all.size(), _options.maxArrows);
    // Painted before the arrows, which the wide grey bands would otherwise cover.
    bundles(std::vector<const TraceMessage*>(all.begin() + long(drawn), all.end()));
    for (size_t i = 0; i < drawn; ++i) arrow(*all[i]);
  }

  // Runs from the sender's column at firstT to the column where the message ended at fateT, so its
  // slope shows the delay. Fates that end inside tqh keep the middle column as their target.
  void arrow(const TraceMessage& m) {
    const double from = m.fromDevice ? kDeviceX : kParentX;
    double to = kHostX;
    if (m.fate == TraceFate::Sent || m.fate == TraceFate::Lost) to = kDeviceX;
    if (m.fate == TraceFate::Relayed) to = kParentX;
    const char* colour = "#444444";
    for (const auto& style : kFates)
      if (style.fate == m.fate) colour = style.colour;
    std::string tip = messageLabel(m) + " " + (m.command ? *m.command + " session " + std::to_string(m.session) : "");
    tip += " (" + std::to_string(m.size) + " B): " + fateName(m.fate);
    if (m.fate == TraceFate::Consumed) tip += " by " + m.by;
    if (m.fate == TraceFate::Sent || m.fate == TraceFate::Lost) tip += " on link " + std::to_string(m.link);
    // Parent and device messages are kept in separate maps and may share a number, so the prefix
    // tells them apart.
    _out += "<path class=\"arrow fate-" + slug(m.fate) + "\" data-message=\"" + (m.fromDevice ? "d" : "p") +
            std::to_string(m.id) + "\" d=\"M" + num(from) + "," + num(y(m.firstT)) + " L" + num(to) + "," +
            num(y(m.fateT)) + "\" stroke=\"" + colour + "\" stroke-width=\"1.4\" fill=\"none\"" +
            (m.fate == TraceFate::Open ? " stroke-dasharray=\"4 3\"" : "") + " marker-end=\"url(#head-" +
            slug(m.fate) + ")\"><title>" + escape(tip) + "</title></path>\n";
  }

  // The messages without an arrow, counted a slice of time at a time.
  void bundles(const std::vector<const TraceMessage*>& rest) {
    std::map<size_t, std::map<std::string, int64_t>> slices;
    for (const TraceMessage* m : rest) {
      // A message at the very end would give slice 60, so it is held to the last one, 59. For a
      // duration of 6000000, time 250000 gives 15000000 / 6000000, slice 2.
      const size_t slice = std::min(kBundleSlices - 1, size_t(m->firstT * int64_t(kBundleSlices) / _duration));
      ++slices[slice][std::string(m->fromDevice ? "device " : "parent ") + fateName(m->fate)];
    }
    // Slices without messages have no entry and so no band; the ordered maps fix the order of the
    // output.
    for (const auto& [slice, fates] : slices) {
      int64_t count = 0;
      std::string detail;
      for (const auto& [fate, n] : fates) {
        count += n;
        detail += (detail.empty() ? "" : ", ") + std::to_string(n) + " " + fate;
      }
      // Turns the slice number back into times: slice 2 of 6000000 spans 200000 to 300000.
      const int64_t from = int64_t(slice) * _duration / int64_t(kBundleSlices);
      const int64_t to = int64_t(slice + 1) * _duration / int64_t(kBundleSlices);
      band("bundle", "data-count=\"" + std::to_string(count) + "\"", kParentX, kDeviceX - kParentX, y(from), y(to),
           "#d8d8d8", std::to_string(count) + " more messages", "", std::to_string(count) + " messages: " + detail);
    }
  }

  const TraceSession& _session;
  const TraceChartOptions _options;
  int64_t _duration = 1;
  double _height = 400;
  std::string _out;
};

}  // namespace

// The chart lives only for this call, so the session needs to stay alive no longer than that.
std::string renderChart(const TraceSession& session, const TraceChartOptions& options) {
  return Chart(session, options).render();
}
