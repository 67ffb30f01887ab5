#include "tools/tqh-trace/TraceChart.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tools/tqh-trace/TraceTimeline.h"

namespace {

// The chart is laid out in rows, top to bottom in time: each drawn message
// leg, each link event and each bundle of messages without an arrow has a
// row of its own, so that no two labels and no label and arrow can meet
// however close in time they are. Time still shows: a row is pushed down
// further the longer the pause before it (up to a bound), and a pause of
// at least kGapMicros is drawn as an idle gap of fixed height, marked on the
// axis with its length.
constexpr double kWidth = 1240;
constexpr double kAxisRight = 118;  // time labels end here (text-anchor end)
constexpr double kParentX = 200, kHostX = 480, kDeviceX = 760;
constexpr double kBarX = 770;   // the links' bars, right of the device column
constexpr double kLaneX = 800;  // link events' text, where no arrow goes
constexpr double kTop = 118;
constexpr double kRow = 20;          // a row's height: a label above its line
constexpr double kMaxStretch = 40;   // extra height a pause may add to a row
constexpr double kPxPerSecond = 60;  // ... at this rate
constexpr double kGapRow = 40;       // an idle gap's height
constexpr double kBottomMargin = 40;
constexpr double kTickSpacing = 64;  // time labels at least this far apart
constexpr int64_t kGapMicros = 1000000;
constexpr size_t kRunLength = 6;  // messages drawn next to each other where the budget is spread

struct FateStyle {
  TraceFate fate;
  const char* colour;
  const char* dash;  // stroke-dasharray, "" for a solid line
};
constexpr FateStyle kFates[] = {
    {TraceFate::Sent, "#2e8b57", ""},           {TraceFate::Relayed, "#1f5fbf", ""},
    {TraceFate::Consumed, "#7a7a7a", "2 2"},    {TraceFate::Lost, "#d62728", ""},
    {TraceFate::Undecodable, "#e67e00", "6 3"}, {TraceFate::UnsentAtExit, "#9b3fb5", "1 3"},
    {TraceFate::Open, "#444444", "4 3"},
};

const FateStyle& styleOf(TraceFate fate) {
  for (const auto& style : kFates)
    if (style.fate == fate) return style;
  return kFates[6];
}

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
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A time in the units that suit it: "0 ms", "412 ms", "2.311 s",
// "3 min 07.2 s", "1 h 02 min 05 s".
std::string timeText(int64_t micros) {
  char text[48];
  if (micros < 1000000) {
    std::snprintf(text, sizeof text, "%" PRId64 " ms", micros / 1000);
  } else if (micros < 60000000) {
    std::snprintf(text, sizeof text, "%.3f s", double(micros) / 1e6);
  } else if (micros < 3600000000) {
    std::snprintf(text, sizeof text, "%" PRId64 " min %04.1f s", micros / 60000000,
                  double(micros % 60000000) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min %02" PRId64 " s",
                  micros / 3600000000, micros / 60000000 % 60, micros / 1000000 % 60);
  }
  return text;
}

// A length of time, shorter: "5.0 s", "12 min", "1 h 02 min".
std::string spanText(int64_t micros) {
  char text[48];
  if (micros < 60000000)
    std::snprintf(text, sizeof text, "%.1f s", double(micros) / 1e6);
  else if (micros < 3600000000)
    std::snprintf(text, sizeof text, "%" PRId64 " min %02" PRId64 " s", micros / 60000000,
                  micros / 1000000 % 60);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min", micros / 3600000000,
                  micros / 60000000 % 60);
  return text;
}

// A fate rare enough to be worth an arrow before the common ones.
bool rare(TraceFate fate) {
  // Defined by exclusion, so a fate added later counts as rare until it is listed here.
  return fate != TraceFate::Sent && fate != TraceFate::Relayed && fate != TraceFate::Consumed;
}

std::string commandOf(const TraceMessage& m) { return m.command ? *m.command : std::string(); }

enum class ItemKind { Leg, Lane, Bundle, Gap };

// One row of the chart.
struct Item {
  ItemKind kind = ItemKind::Lane;
  int64_t t = 0;    // when (a bundle: its first message; a gap: its start)
  int64_t end = 0;  // a bundle's last message, a gap's end
  int order = 0;    // among items of one time: the order of the trace
  const TraceMessage* message = nullptr;
  bool firstLeg = false;  // the parent → tqh leg of a message that was queued
  // Lane rows: the event.
  const TraceEvent* event = nullptr;
  // Bundle rows: the messages it counts.
  std::vector<const TraceMessage*> bundled;
  bool drain = false;  // counts messages going on from the queue (already counted where read)
  double y = 0;
};

class Chart {
 public:
  Chart(const TraceSession& session, const TraceChartOptions& options)
      : _session(session), _options(options) {}

  std::string render() {
    buildItems();
    layout();
    const double total = _bottom + kBottomMargin;
    _out +=
        "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\" width=\"" + num(kWidth) +
        "\" height=\"" + num(total) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(total) +
        "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\" font-size=\"11\">\n";
    _out += "<title>" + escape(heading()) + "</title>\n<defs>\n";
    for (const auto& style : kFates)
      _out +=
          "<marker id=\"head-" + slug(style.fate) +
          "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" markerHeight=\"7\" "
          "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
          style.colour + "\"/></marker>\n";
    _out += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    _out += "<text class=\"heading\" x=\"20\" y=\"24\" font-size=\"14\">" + escape(heading()) +
            "</text>\n";
    legend();
    columns();
    gaps();
    links();
    axis();
    rows();
    _out += "</svg>\n";
    if (!_options.html) return _out;
    return page();
  }

 private:
  // --- which messages get an arrow -------------------------------------

  // Picks the messages drawn with an arrow, at most maxArrows: those with a
  // rare fate first (at most half of them when there are more, taken in
  // turns from each link and fate, so that every break shows its losses);
  // then those next to where things happen (a link's start and end, a
  // failed attempt, an idle gap's edges), nearest first, spread over all
  // such places; the rest of the budget evenly over time.
  std::set<const TraceMessage*> chooseArrows(const std::vector<const TraceMessage*>& all,
                                             const std::vector<int64_t>& moments) {
    std::set<const TraceMessage*> drawn;
    const size_t budget = _options.maxArrows;
    std::map<std::pair<int64_t, int>, std::vector<const TraceMessage*>> rareGroups;
    size_t rareCount = 0;
    for (const TraceMessage* m : all)
      if (rare(m->fate)) {
        rareGroups[{m->link, int(m->fate)}].push_back(m);
        ++rareCount;
      }
    const size_t rareBudget = rareCount <= budget / 2 ? rareCount : budget / 2;
    // In turns: each group's first, its last, its second, its last but one...
    for (size_t k = 0; drawn.size() < rareBudget; ++k) {
      bool any = false;
      for (const auto& [key, group] : rareGroups) {
        if (drawn.size() >= rareBudget) break;
        const size_t half = k / 2;
        if (half >= (group.size() + 1) / 2) continue;
        const size_t index = k % 2 == 0 ? half : group.size() - 1 - half;
        drawn.insert(group[index]);
        any = true;
      }
      if (!any) break;
    }
    if (drawn.size() >= budget || all.empty()) return drawn;
    // Around each moment, the messages nearest it on each side, taken in
    // turns so that every moment gets its share before any gets more.
    std::vector<int64_t> times;
    times.reserve(all.size());
    for (const TraceMessage* m : all) times.push_back(m->firstT);
    const size_t share =
        moments.empty() ? 0 : std::max<size_t>(2, (budget - drawn.size()) / 2 / moments.size());
    for (size_t k = 0; k < share && drawn.size() < budget; ++k) {
      for (int64_t moment : moments) {
        const size_t at =
            size_t(std::lower_bound(times.begin(), times.end(), moment) - times.begin());
        for (const size_t index : {at + k, at >= k + 1 ? at - k - 1 : all.size()}) {
          if (index < all.size() && drawn.size() < budget) drawn.insert(all[index]);
        }
      }
    }
    // The rest evenly over time, in short runs of messages next to each
    // other, so that a burst reads as a few arrows and a count, not as
    // arrows and counts taking turns.
    const size_t left = budget - drawn.size();
    if (left > 0) {
      std::vector<const TraceMessage*> rest;
      for (const TraceMessage* m : all)
        if (!drawn.count(m)) rest.push_back(m);
      const size_t runs = (std::min(rest.size(), left) + kRunLength - 1) / kRunLength;
      const double step = runs == 0 ? 0 : double(rest.size()) / double(runs);
      for (size_t r = 0; r < runs && drawn.size() < budget; ++r) {
        const size_t from = size_t(double(r) * step);
        for (size_t i = from; i < rest.size() && i < from + kRunLength && drawn.size() < budget;
             ++i)
          drawn.insert(rest[i]);
      }
      // Runs that met leave a few of the budget: the first not yet drawn.
      for (size_t i = 0; i < rest.size() && drawn.size() < budget; ++i) drawn.insert(rest[i]);
    }
    return drawn;
  }

  // --- the rows ---------------------------------------------------------

  static bool laneEvent(const TraceEvent& event) {
    switch (event.kind) {
      case TraceKind::Search:
      case TraceKind::Attached:
      case TraceKind::Detached:
      case TraceKind::LinkUp:
      case TraceKind::LinkDown:
      case TraceKind::IdleExit:
      case TraceKind::Dropped:
      case TraceKind::End: return true;
      case TraceKind::Service: return !event.flag;  // failed attempts only
      case TraceKind::Notifier: return event.text == "deaf";
      default: return false;
    }
  }

  void buildItems() {
    const auto& events = _session.log().events;
    // Idle gaps: pauses of kGapMicros or more between two events.
    for (size_t i = 1; i < events.size(); ++i)
      if (events[i].t - events[i - 1].t >= kGapMicros)
        _gaps.push_back({events[i - 1].t, events[i].t});

    std::vector<const TraceMessage*> all;
    for (const auto* messages : {&_session.parentMessages(), &_session.deviceMessages()})
      for (const auto& [id, m] : *messages) all.push_back(&m);
    std::stable_sort(all.begin(), all.end(), [](const TraceMessage* a, const TraceMessage* b) {
      return a->firstT < b->firstT;
    });

    std::vector<int64_t> moments;
    int order = 0;
    for (const TraceEvent& event : events) {
      ++order;
      if (!laneEvent(event)) continue;
      Item item;
      item.kind = ItemKind::Lane;
      item.t = item.end = event.t;
      item.order = order;
      item.event = &event;
      _items.push_back(item);
      if (event.kind == TraceKind::LinkUp || event.kind == TraceKind::LinkDown ||
          event.kind == TraceKind::Service || event.kind == TraceKind::IdleExit)
        moments.push_back(event.t);
    }
    for (const auto& gap : _gaps) {
      moments.push_back(gap.from);
      moments.push_back(gap.to);
      Item item;
      item.kind = ItemKind::Gap;
      item.t = gap.from;
      item.end = gap.to;
      item.order = -1;  // the gap's row comes after everything at its start
      _items.push_back(item);
    }
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());

    const std::set<const TraceMessage*> drawn = chooseArrows(all, moments);
    _drawnCount = drawn.size();
    for (const TraceMessage* m : all) {
      if (!drawn.count(m)) continue;
      const int first = int(m->events.empty() ? 0 : m->events.front()) + 1;
      // A parent message that waited in the queue is two legs: to tqh when
      // read, and on to the device when handed.
      const int64_t handedAt = handedTime(*m);
      if (!m->fromDevice && handedAt > m->firstT && queued(*m)) {
        Item leg;
        leg.kind = ItemKind::Leg;
        leg.t = leg.end = m->firstT;
        leg.order = first;
        leg.message = m;
        leg.firstLeg = true;
        _items.push_back(leg);
        leg.firstLeg = false;
        leg.t = leg.end = handedAt;
        leg.order = int(handedIndex(*m)) + 1;
        _items.push_back(leg);
      } else {
        Item leg;
        leg.kind = ItemKind::Leg;
        leg.t = leg.end = m->firstT;
        leg.order = first;
        leg.message = m;
        _items.push_back(leg);
      }
    }
    auto before = [](const Item& a, const Item& b) {
      if (a.t != b.t) return a.t < b.t;
      const bool aGap = a.kind == ItemKind::Gap, bGap = b.kind == ItemKind::Gap;
      if (aGap != bGap) return bGap;  // a gap after what happens at its start
      return a.order < b.order;
    };
    std::stable_sort(_items.begin(), _items.end(), before);

    // The messages without an arrow, counted between the rows around them
    // where they were read; those that waited in the queue are counted
    // again, apart, where they went on from it (a drain reads as one).
    std::map<size_t, std::vector<const TraceMessage*>> slots, drains;
    auto slotOf = [&](int64_t t, int rank) {
      Item probe;
      probe.t = t;
      probe.order = rank;
      probe.kind = ItemKind::Leg;
      return size_t(std::upper_bound(_items.begin(), _items.end(), probe, before) - _items.begin());
    };
    for (const TraceMessage* m : all) {
      if (drawn.count(m)) continue;
      slots[slotOf(m->firstT, int(m->events.empty() ? 0 : m->events.front()) + 1)].push_back(m);
      const int64_t handedAt = m->fromDevice ? m->firstT : handedTime(*m);
      if (handedAt > m->firstT && queued(*m))
        drains[slotOf(handedAt, int(handedIndex(*m)) + 1)].push_back(m);
    }
    std::vector<Item> merged;
    merged.reserve(_items.size() + slots.size() + drains.size());
    for (size_t i = 0; i <= _items.size(); ++i) {
      for (auto* counted : {&slots, &drains}) {
        const auto it = counted->find(i);
        if (it == counted->end()) continue;
        Item bundle;
        bundle.kind = ItemKind::Bundle;
        bundle.drain = counted == &drains;
        bundle.bundled = it->second;
        bundle.t = INT64_MAX;
        bundle.end = 0;
        for (const TraceMessage* m : it->second) {
          const int64_t t = bundle.drain ? handedTime(*m) : m->firstT;
          bundle.t = std::min(bundle.t, t);
          bundle.end = std::max(bundle.end, t);
        }
        merged.push_back(std::move(bundle));
      }
      if (i < _items.size()) merged.push_back(std::move(_items[i]));
    }
    _items = std::move(merged);
  }

  static bool queued(const TraceMessage& m) {
    return m.fate == TraceFate::Sent || m.fate == TraceFate::Lost ||
           m.fate == TraceFate::UnsentAtExit || m.fate == TraceFate::Open;
  }

  // The "handed" that gave a parent message its fate: the last one (a
  // message an idle exit handed back is handed again from the queue).
  std::optional<size_t> lastHanded(const TraceMessage& m) const {
    std::optional<size_t> found;
    for (size_t index : m.events)
      if (_session.log().events[index].kind == TraceKind::Handed) found = index;
    return found;
  }

  size_t handedIndex(const TraceMessage& m) const {
    if (const auto index = lastHanded(m)) return *index;
    return m.events.empty() ? 0 : m.events.back();
  }

  // When the message went on from tqh's queue to a link: the time of its
  // last "handed" when it waited in the queue before it (queued, or handed
  // back), else its read time (it went straight through).
  int64_t handedTime(const TraceMessage& m) const {
    const auto last = lastHanded(m);
    if (!last) return m.firstT;
    for (size_t index : m.events) {
      if (index >= *last) break;
      const TraceKind kind = _session.log().events[index].kind;
      if (kind == TraceKind::Queued || kind == TraceKind::HandedBack)
        return _session.log().events[*last].t;
    }
    return m.firstT;
  }

  // The link that handed the message back to the queue (an idle exit), or 0.
  int64_t handedBackBy(const TraceMessage& m) const {
    int64_t link = 0;
    for (size_t index : m.events)
      if (_session.log().events[index].kind == TraceKind::HandedBack)
        link = _session.log().events[index].link;
    return link;
  }

  // --- layout -----------------------------------------------------------

  void layout() {
    double y = kTop;
    int64_t last = _items.empty() ? 0 : _items.front().t;
    bool first = true;
    for (Item& item : _items) {
      if (item.kind == ItemKind::Gap) {
        item.y = y + kGapRow / 2 + 2;  // the band's middle
        y += kGapRow;
        last = item.end;
        continue;
      }
      const double pause =
          first ? 0 : double(std::max<int64_t>(0, item.t - last)) / 1e6 * kPxPerSecond;
      y += kRow + std::min(kMaxStretch, pause);
      item.y = y;
      last = std::max(last, item.end);
      first = false;
    }
    _bottom = y + kRow;
  }

  // --- drawing ----------------------------------------------------------

  std::string heading() const {
    const auto& start = _session.log().start;
    std::string text = "tqh trace";
    if (start)
      text += ": " + start->target + ", pid " + std::to_string(start->pid) + ", " + start->wall;
    const size_t messages = _session.parentMessages().size() + _session.deviceMessages().size();
    text += ", " + spanText(_session.duration()) + ", " + std::to_string(messages) + " messages";
    if (_drawnCount < messages) text += " (" + std::to_string(_drawnCount) + " drawn)";
    return text;
  }

  void legend() {
    _out += "<g class=\"legend\">\n";
    double x = 20;
    for (const auto& style : kFates) {
      _out += "<line x1=\"" + num(x) + "\" y1=\"42\" x2=\"" + num(x + 22) +
              "\" y2=\"42\" stroke=\"" + style.colour + "\" stroke-width=\"2\"" +
              (*style.dash ? std::string(" stroke-dasharray=\"") + style.dash + "\"" : "") + "/>";
      _out += "<text x=\"" + num(x + 27) + "\" y=\"46\">" + fateName(style.fate) + "</text>\n";
      x += 42 + 7.5 * double(std::string(fateName(style.fate)).size());
    }
    _out += "<rect x=\"" + num(x) +
            "\" y=\"36\" width=\"6\" height=\"12\" fill=\"#5aa469\"/><text x=\"" + num(x + 11) +
            "\" y=\"46\">link up (cable)</text>\n";
    x += 115;
    _out += "<rect x=\"" + num(x) +
            "\" y=\"36\" width=\"6\" height=\"12\" fill=\"#4a7fd4\"/><text x=\"" + num(x + 11) +
            "\" y=\"46\">link up (wifi)</text>\n";
    _out += "</g>\n";
  }

  void columns() {
    for (const auto& [name, x] :
         {std::pair{"parent", kParentX}, {"tqh", kHostX}, {"device", kDeviceX}}) {
      _out += std::string("<g class=\"column\" data-name=\"") + name + "\">";
      _out += "<text x=\"" + num(x) + "\" y=\"" + num(kTop - 34) +
              "\" text-anchor=\"middle\" font-size=\"13\" font-weight=\"bold\">" + name + "</text>";
      _out += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop - 24) + "\" x2=\"" + num(x) +
              "\" y2=\"" + num(_bottom) + "\" stroke=\"#333\" stroke-width=\"1.5\"/></g>\n";
    }
    _out += "<text class=\"lane-head\" x=\"" + num(kLaneX) + "\" y=\"" + num(kTop - 34) +
            "\" font-size=\"13\" font-weight=\"bold\">links</text>\n";
  }

  void gaps() {
    for (const Item& item : _items) {
      if (item.kind != ItemKind::Gap) continue;
      const double top = item.y - 10, bottom = item.y + 10;
      _out += "<g class=\"gap\" data-from=\"" + std::to_string(item.t) + "\" data-to=\"" +
              std::to_string(item.end) + "\"><title>" +
              escape("nothing happens for " + spanText(item.end - item.t) + " (" +
                     timeText(item.t) + " to " + timeText(item.end) + ")") +
              "</title>";
      _out += "<rect x=\"" + num(kAxisRight + 6) + "\" y=\"" + num(top) + "\" width=\"" +
              num(kWidth - kAxisRight - 26) + "\" height=\"" + num(bottom - top) +
              "\" fill=\"#f4f4f4\"/>";
      for (const double edge : {top, bottom}) {
        std::string zig = "M" + num(kAxisRight + 6) + "," + num(edge);
        for (double x = kAxisRight + 6; x < kWidth - 20; x += 12)
          zig += " l6," + num(edge == top ? 3 : -3) + " l6," + num(edge == top ? -3 : 3);
        _out += "<path d=\"" + zig + "\" stroke=\"#b0b0b0\" fill=\"none\"/>";
      }
      _out += "<text class=\"gap-label\" x=\"" + num(kAxisRight) + "\" y=\"" +
              num((top + bottom) / 2 + 4) + "\" text-anchor=\"end\" font-style=\"italic\">" +
              escape("idle " + spanText(item.end - item.t)) + "</text>";
      _out += "</g>\n";
    }
  }

  // Each link that came up: a bar beside the device column from its start
  // to its end, with its start and end in the lane at their rows.
  void links() {
    std::map<int64_t, double> upY, downY;
    for (const Item& item : _items) {
      if (item.kind != ItemKind::Lane) continue;
      if (item.event->kind == TraceKind::LinkUp) upY[item.event->link] = item.y;
      if (item.event->kind == TraceKind::LinkDown) downY[item.event->link] = item.y;
    }
    for (const auto& [number, link] : _session.links()) {
      if (!link.upT || !upY.count(number)) continue;
      const double from = upY[number];
      const double to = downY.count(number) ? downY[number] : _bottom;
      const std::string down =
          link.downT ? "down: " + link.cause + ", " + std::to_string(link.unsent) + " unsent"
                     : std::string("up at the end");
      const std::string name = "link " + std::to_string(number) + " (" + link.transport + ")";
      _out += "<g class=\"link\" data-link=\"" + std::to_string(number) + "\"><title>" +
              escape(name + ", " + down) + "</title><rect x=\"" + num(kBarX) + "\" y=\"" +
              num(from) + "\" width=\"6\" height=\"" + num(std::max(to - from, 2.0)) +
              "\" fill=\"" + (link.transport == "wifi" ? "#4a7fd4" : "#5aa469") + "\"/>";
      // The texts of its start and end are its lane rows'; they are named
      // here too (hidden) so that the group says what the link was.
      _out += "<desc>" + escape(name + ", " + down) + "</desc></g>\n";
    }
    for (const auto& interval : _session.searching()) {
      // Searches: a dotted bar between the rows around them.
      double from = -1, to = -1;
      for (const Item& item : _items) {
        if (item.kind == ItemKind::Gap || item.kind == ItemKind::Bundle) continue;
        if (from < 0 && item.t >= interval.from) from = item.y;
        if (item.t <= interval.to) to = item.y;
      }
      if (from < 0 || to < from) continue;
      _out += "<g class=\"search\"><title>" +
              escape("searching " + spanText(interval.to - interval.from)) + "</title><line x1=\"" +
              num(kBarX + 3) + "\" y1=\"" + num(from) + "\" x2=\"" + num(kBarX + 3) + "\" y2=\"" +
              num(std::max(to, from + 2)) +
              "\" stroke=\"#c9a227\" stroke-width=\"3\" stroke-dasharray=\"2 3\"/></g>\n";
    }
  }

  // Times at the rows, far enough apart not to crowd, in units that suit
  // them; each gap carries its own label.
  void axis() {
    _out += "<g class=\"axis\">";
    double lastLabel = -1e9;
    std::string lastText;
    for (const Item& item : _items) {
      if (item.kind == ItemKind::Gap) {
        lastLabel = item.y;
        continue;
      }
      if (item.y - lastLabel < kTickSpacing || timeText(item.t) == lastText) continue;
      lastText = timeText(item.t);
      _out += "<line x1=\"" + num(kAxisRight + 4) + "\" y1=\"" + num(item.y) + "\" x2=\"" +
              num(kParentX - 6) + "\" y2=\"" + num(item.y) + "\" stroke=\"#dddddd\"/>";
      _out += "<text x=\"" + num(kAxisRight) + "\" y=\"" + num(item.y + 4) +
              "\" text-anchor=\"end\">" + timeText(item.t) + "</text>\n";
      lastLabel = item.y;
    }
    _out += "</g>\n";
  }

  void rows() {
    for (const Item& item : _items) {
      switch (item.kind) {
        case ItemKind::Leg: leg(item); break;
        case ItemKind::Lane: lane(item); break;
        case ItemKind::Bundle: bundle(item); break;
        case ItemKind::Gap: break;
      }
    }
  }

  std::string tipOf(const TraceMessage& m) const {
    std::string tip = messageLabel(m) + " " +
                      (m.command ? *m.command + " session " + std::to_string(m.session) : "");
    tip += " (" + std::to_string(m.size) + " B): " + fateName(m.fate);
    if (m.fate == TraceFate::Consumed) tip += " by " + m.by;
    if (m.fate == TraceFate::Sent || m.fate == TraceFate::Lost)
      tip += " on link " + std::to_string(m.link);
    if (const int64_t back = m.fromDevice ? 0 : handedBackBy(m))
      tip += ", handed back by link " + std::to_string(back);
    tip += ", read at " + timeText(m.firstT);
    if (m.fateT != m.firstT)
      tip += ", " + std::string(fateName(m.fate)) + " at " + timeText(m.fateT);
    return tip;
  }

  // The label of a message's arrow: its id, command and session, and what
  // came of it when the colour alone would not say (the size and the times
  // are in its tooltip).
  std::string labelOf(const TraceMessage& m, bool firstLeg) const {
    std::string text = messageLabel(m) + " ";
    if (m.command)
      text += *m.command + " s" + std::to_string(m.session);
    else
      text += m.fate == TraceFate::Undecodable ? "undecodable" : "(no command)";
    const int64_t back = m.fromDevice ? 0 : handedBackBy(m);
    if (firstLeg)
      return text +
             (back ? " \u00b7 link " + std::to_string(back) + " handed it back" : " \u00b7 queued");
    if (back && m.fate == TraceFate::Sent)
      return text + " \u00b7 again, on link " + std::to_string(m.link);
    switch (m.fate) {
      case TraceFate::Consumed:
        return text + " \u00b7 consumed" + (m.by.empty() ? "" : " by " + m.by);
      case TraceFate::Lost: return text + " \u00b7 lost on link " + std::to_string(m.link);
      case TraceFate::UnsentAtExit: return text + " \u00b7 unsent at exit";
      case TraceFate::Open: return text + " \u00b7 no fate yet";
      case TraceFate::Undecodable: return m.command ? text + " \u00b7 undecodable" : text;
      default: return text;
    }
  }

  void leg(const Item& item) {
    const TraceMessage& m = *item.message;
    double from = m.fromDevice ? kDeviceX : kParentX;
    double to = kHostX;
    if (item.firstLeg) {
      to = kHostX;
    } else if (m.fate == TraceFate::Sent || m.fate == TraceFate::Lost) {
      to = kDeviceX;
      if (!m.fromDevice && handedTime(m) > m.firstT && queued(m))
        from = kHostX;  // on from the queue
    } else if (m.fate == TraceFate::Relayed) {
      to = kParentX;
    }
    const FateStyle& style = styleOf(item.firstLeg ? TraceFate::UnsentAtExit : m.fate);
    const std::string colour = item.firstLeg ? "#8f6bb0" : style.colour;
    const std::string id = (m.fromDevice ? "d" : "p") + std::to_string(m.id);
    const std::string command = commandOf(m);
    // The group is the message (one or two legs); its first leg's group
    // carries no arrow class so that each message has exactly one arrow.
    _out += "<g class=\"msg\" data-message=\"" + id + "\" data-fate=\"" + slug(m.fate) +
            "\" data-command=\"" + escape(command) + "\"><title>" + escape(tipOf(m)) + "</title>";
    const double y = item.y;
    const bool leftward = to < from;
    _out += std::string("<path class=\"") + (item.firstLeg ? "leg" : "arrow fate-" + slug(m.fate)) +
            "\" data-message=\"" + id + "\" d=\"M" + num(from) + "," + num(y) + " L" + num(to) +
            "," + num(y) + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\" fill=\"none\"" +
            (*style.dash && !item.firstLeg ? std::string(" stroke-dasharray=\"") + style.dash + "\""
                                           : "") +
            (item.firstLeg ? " stroke-dasharray=\"5 2\"" : "") + " marker-end=\"url(#head-" +
            slug(item.firstLeg ? TraceFate::UnsentAtExit : m.fate) + ")\"><title>" +
            escape(tipOf(m)) + "</title></path>";
    if (m.fate == TraceFate::Lost && !item.firstLeg) {
      // A cross where the message died: at the device's side of the link.
      _out += "<path class=\"lost-mark\" d=\"M" + num(to - 26) + "," + num(y - 4) + " l8,8 M" +
              num(to - 26) + "," + num(y + 4) + " l8,-8\" stroke=\"" + colour +
              "\" stroke-width=\"2\"/>";
    }
    const double left = std::min(from, to), right = std::max(from, to);
    const double x = leftward ? right - 8 : left + 8;
    _out += std::string("<text class=\"label\" x=\"") + num(x) + "\" y=\"" + num(y - 5) + "\"" +
            (leftward ? " text-anchor=\"end\"" : "") + " fill=\"" +
            (item.firstLeg ? "#5b3f78" : "#222222") + "\">" + escape(labelOf(m, item.firstLeg)) +
            "</text></g>\n";
  }

  void lane(const Item& item) {
    const TraceEvent& event = *item.event;
    std::string text, colour = "#333333", cls = "lane";
    switch (event.kind) {
      case TraceKind::LinkUp:
        text = "link " + std::to_string(event.link) + " up (" + event.detail + ")";
        break;
      case TraceKind::LinkDown: {
        text = "link " + std::to_string(event.link) + " down: " + event.text;
        if (event.code) text += " (errno " + std::to_string(*event.code) + ")";
        if (event.count > 0) {
          text += ", " + std::to_string(event.count) + " unsent";
          colour = "#b01f20";
        }
        break;
      }
      case TraceKind::Service:
        cls = "lane attempt";
        colour = "#b01f20";
        text = (event.link ? "link " + std::to_string(event.link) : "service " + event.service) +
               ": " + event.text + " failed";
        if (event.code)
          text += " (error " + std::to_string(*event.code) +
                  (event.detail.empty() ? "" : " " + event.detail) + ")";
        else if (!event.detail.empty())
          text += " (" + event.detail + ")";
        break;
      case TraceKind::Search:
        text = "searching for the device";
        colour = "#8a6d00";
        break;
      case TraceKind::Attached:
      case TraceKind::Detached:
        text = "device " + event.text +
               (event.kind == TraceKind::Attached ? " attached (" : " detached (") + event.detail +
               ")";
        colour = "#555555";
        break;
      case TraceKind::IdleExit:
        text = "link " + std::to_string(event.link) + ": the device idle-exits";
        break;
      case TraceKind::Dropped:
        text = "trace dropped " + std::to_string(event.count) + " lines";
        colour = "#b01f20";
        break;
      case TraceKind::Notifier:
        text = "notifier deaf";
        colour = "#555555";
        break;
      case TraceKind::End:
        text = "end: " + event.text + ", " + std::to_string(event.count) + " queued";
        break;
      default: return;
    }
    _out += "<g class=\"" + cls + "\" data-kind=\"" + std::to_string(int(event.kind)) + "\">";
    if (event.kind == TraceKind::Service && event.link) {
      // A connection attempt that never came up: dashed from tqh towards
      // the device, crossed out before it.
      _out += "<path class=\"attempt-line\" d=\"M" + num(kHostX) + "," + num(item.y) + " L" +
              num(kDeviceX - 16) + "," + num(item.y) +
              "\" stroke=\"#b01f20\" stroke-width=\"1.5\" stroke-dasharray=\"3 3\" fill=\"none\"/>";
      _out += "<path d=\"M" + num(kDeviceX - 14) + "," + num(item.y - 4) + " l8,8 M" +
              num(kDeviceX - 14) + "," + num(item.y + 4) +
              " l8,-8\" stroke=\"#b01f20\" stroke-width=\"2\"/>";
    }
    if (event.kind == TraceKind::LinkDown || event.kind == TraceKind::LinkUp ||
        event.kind == TraceKind::End) {
      _out += "<line x1=\"" + num(kHostX) + "\" y1=\"" + num(item.y) + "\" x2=\"" + num(kDeviceX) +
              "\" y2=\"" + num(item.y) + "\" stroke=\"" +
              (event.kind == TraceKind::LinkUp ? "#9ccfa8" : "#e0a0a0") + "\" stroke-width=\"1\"/>";
    }
    _out += "<text class=\"lane-label\" x=\"" + num(kLaneX) + "\" y=\"" + num(item.y + 4) +
            "\" fill=\"" + colour + "\">" + escape(timeText(event.t) + "  " + text) +
            "</text></g>\n";
  }

  void bundle(const Item& item) {
    std::map<std::string, int64_t> fates, commands;
    for (const TraceMessage* m : item.bundled) {
      ++fates[std::string(m->fromDevice ? "device " : "parent ") + fateName(m->fate)];
      ++commands[m->command ? *m->command : "(none)"];
    }
    std::string detail;
    for (const auto& [fate, n] : fates)
      detail += (detail.empty() ? "" : ", ") + std::to_string(n) + " " + fate;
    std::vector<std::pair<int64_t, std::string>> byCount;
    for (const auto& [command, n] : commands) byCount.push_back({-n, command});
    std::sort(byCount.begin(), byCount.end());
    std::string names;
    for (size_t i = 0; i < byCount.size() && i < 3; ++i)
      names += (names.empty() ? "" : ", ") + byCount[i].second + " \u00d7" +
               std::to_string(-byCount[i].first);
    if (byCount.size() > 3) names += ", \u2026";
    const std::string count = std::to_string(item.bundled.size());
    const std::string span =
        item.end - item.t >= 50000 ? " over " + spanText(item.end - item.t) : "";
    // A drain's count spans tqh to the device, where those messages went.
    const double left = item.drain ? kHostX : kParentX;
    const std::string what =
        " more: ";  // a drain's row is narrower: its commands are in its tooltip
    _out += std::string("<g class=\"") + (item.drain ? "drain-count" : "bundle") +
            "\" data-count=\"" + count + "\"><title>" +
            escape(count +
                   (item.drain ? " messages without an arrow going on from the queue, "
                               : " messages without an arrow, ") +
                   timeText(item.t) + span + ": " + detail + "; " + names) +
            "</title>";
    _out += "<rect x=\"" + num(left) + "\" y=\"" + num(item.y - 13) + "\" width=\"" +
            num(kDeviceX - left) + "\" height=\"16\" rx=\"3\" fill=\"" +
            (item.drain ? "#e9e4ef" : "#e6e6e6") + "\"/>";
    _out += "<text class=\"bundle-label\" x=\"" + num(left + 8) + "\" y=\"" + num(item.y - 1) +
            "\" fill=\"#444444\">" +
            escape(item.drain ? "\u22ef " + count + " more from the queue" + span
                              : "\u22ef " + count + what + names + span) +
            "</text></g>\n";
  }

  // --- the page ---------------------------------------------------------

  std::string page() const {
    std::set<std::string> commands;
    for (const auto* messages : {&_session.parentMessages(), &_session.deviceMessages()})
      for (const auto& [id, m] : *messages) commands.insert(m.command ? *m.command : "");
    std::string controls =
        "<div id=\"controls\"><span class=\"group\"><button id=\"zoom-in\" title=\"zoom "
        "in\">+</button>"
        "<button id=\"zoom-out\" title=\"zoom out\">\u2212</button><button "
        "id=\"zoom-reset\">100%</button>"
        "<span id=\"zoom-level\">100%</span></span><span class=\"group\">fate:";
    for (const auto& style : kFates)
      controls += " <label><input type=\"checkbox\" class=\"fate-filter\" value=\"" +
                  slug(style.fate) + "\" checked> " + fateName(style.fate) + "</label>";
    controls +=
        "</span><span class=\"group\"><label>command: <select id=\"command-filter\" multiple "
        "size=\"3\">";
    for (const auto& command : commands)
      controls += "<option value=\"" + escape(command) + "\" selected>" +
                  escape(command.empty() ? "(none)" : command) + "</option>";
    controls +=
        "</select></label> <button id=\"command-all\">all</button></span>"
        "<span id=\"shown\"></span></div>\n";
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(heading()) +
           "</title>\n<style>\n"
           "body{margin:0;font:12px sans-serif}\n"
           "#controls{position:sticky;top:0;z-index:1;background:#fafafa;border-bottom:1px solid "
           "#ccc;padding:6px 10px;"
           "display:flex;flex-wrap:wrap;gap:14px;align-items:center}\n"
           "#controls .group{display:inline-flex;gap:6px;align-items:center}\n"
           "#view{overflow:auto;height:calc(100vh - "
           "70px);cursor:grab}\n#view.dragging{cursor:grabbing}\n"
           "#view svg{display:block}\n.hidden{display:none}\n"
           "</style></head>\n<body>\n" +
           controls + "<div id=\"view\">\n" + _out + "</div>\n<script>\n" + kScript +
           "</script>\n</body></html>\n";
  }

  // Zoom (buttons, Ctrl + wheel), pan (drag, scroll; a drag selects no
  // text) and the filters.
  static constexpr const char* kScript = R"JS("use strict";
(function () {
  const view = document.getElementById("view");
  const svg = document.getElementById("chart");
  const width = svg.viewBox.baseVal.width, height = svg.viewBox.baseVal.height;
  let scale = 1;
  function zoom(factor, cx, cy) {
    const next = Math.min(8, Math.max(0.1, scale * factor));
    const px = (view.scrollLeft + (cx === undefined ? view.clientWidth / 2 : cx)) / scale;
    const py = (view.scrollTop + (cy === undefined ? view.clientHeight / 2 : cy)) / scale;
    scale = next;
    svg.setAttribute("width", String(width * scale));
    svg.setAttribute("height", String(height * scale));
    view.scrollLeft = px * scale - (cx === undefined ? view.clientWidth / 2 : cx);
    view.scrollTop = py * scale - (cy === undefined ? view.clientHeight / 2 : cy);
    document.getElementById("zoom-level").textContent = Math.round(scale * 100) + "%";
  }
  document.getElementById("zoom-in").addEventListener("click", () => zoom(1.25));
  document.getElementById("zoom-out").addEventListener("click", () => zoom(0.8));
  document.getElementById("zoom-reset").addEventListener("click", () => zoom(1 / scale));
  view.addEventListener("wheel", (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    const box = view.getBoundingClientRect();
    zoom(e.deltaY < 0 ? 1.1 : 1 / 1.1, e.clientX - box.left, e.clientY - box.top);
  }, { passive: false });
  let drag = null;
  view.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag = { x: e.clientX, y: e.clientY, left: view.scrollLeft, top: view.scrollTop };
    view.classList.add("dragging");
  });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    view.scrollLeft = drag.left - (e.clientX - drag.x);
    view.scrollTop = drag.top - (e.clientY - drag.y);
  });
  window.addEventListener("mouseup", () => { drag = null; view.classList.remove("dragging"); });
  const fates = Array.from(document.querySelectorAll(".fate-filter"));
  const commands = document.getElementById("command-filter");
  const messages = Array.from(svg.querySelectorAll("g.msg"));
  const total = new Set(messages.map((g) => g.dataset.message)).size;
  function filter() {
    const fateOn = new Set(fates.filter((b) => b.checked).map((b) => b.value));
    const commandOn = new Set(Array.from(commands.selectedOptions).map((o) => o.value));
    const shown = new Set();
    for (const g of messages) {
      const on = fateOn.has(g.dataset.fate) && commandOn.has(g.dataset.command);
      g.classList.toggle("hidden", !on);
      if (on) shown.add(g.dataset.message);
    }
    document.getElementById("shown").textContent = shown.size + " of " + total + " drawn messages shown";
  }
  for (const b of fates) b.addEventListener("change", filter);
  commands.addEventListener("change", filter);
  document.getElementById("command-all").addEventListener("click", () => {
    for (const o of commands.options) o.selected = true;
    filter();
  });
  filter();
})();
)JS";

  struct Gap {
    int64_t from, to;
  };

  const TraceSession& _session;
  const TraceChartOptions _options;
  std::vector<Item> _items;
  std::vector<Gap> _gaps;
  size_t _drawnCount = 0;
  double _bottom = kTop;
  std::string _out;
};

}  // namespace

// The chart lives only for this call, so the session needs to stay alive no longer than that.
std::string renderChart(const TraceSession& session, const TraceChartOptions& options) {
  return Chart(session, options).render();
}
