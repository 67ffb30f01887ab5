#include "tools/tqh-trace/TraceEvent.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace {

using nlohmann::json;

// The latest time an event may have: about 142 years in microseconds, far
// beyond any run, and small enough that the sums and scales of times
// cannot overflow.
constexpr int64_t kMaxTime = int64_t{1} << 52;

constexpr std::pair<std::string_view, TraceKind> kKinds[] = {
    {"start", TraceKind::Start},
    {"end", TraceKind::End},
    {"trace-dropped", TraceKind::Dropped},
    {"parent-message", TraceKind::ParentMessage},
    {"parent-undecodable", TraceKind::ParentUndecodable},
    {"consumed", TraceKind::Consumed},
    {"queued", TraceKind::Queued},
    {"handed", TraceKind::Handed},
    {"lost", TraceKind::Lost},
    {"handed-back", TraceKind::HandedBack},
    {"device-message", TraceKind::DeviceMessage},
    {"device-undecodable", TraceKind::DeviceUndecodable},
    {"relayed", TraceKind::Relayed},
    {"search", TraceKind::Search},
    {"attached", TraceKind::Attached},
    {"detached", TraceKind::Detached},
    {"service", TraceKind::Service},
    {"link-up", TraceKind::LinkUp},
    {"link-down", TraceKind::LinkDown},
    {"idle-exit", TraceKind::IdleExit},
    {"notifier", TraceKind::Notifier},
};

std::optional<TraceKind> kindNamed(std::string_view name) {
  for (const auto& [n, kind] : kKinds)
    if (n == name) return kind;
  return std::nullopt;
}

// Numbers written with a fraction or exponent, such as 3.0, don't count as integers.
std::optional<int64_t> integer(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative numbers as unsigned, and one above INT64_MAX, such as
  // 9223372036854775808, would turn negative in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// A missing key, a wrong type and an empty string all give the same result; where the difference
// matters, optionalString() keeps it.
std::string string(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optionalString(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool boolean(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Fills `event` from `object`; the reason it cannot be used otherwise.
std::optional<std::string> fill(const json& object, TraceEvent& event,
                                std::optional<TraceStart>& start) {
  // The keys that identify what an event is about must be there; the rest
  // keep their defaults when missing, as later writers may leave them out.
  auto need = [&](const char* key, int64_t& into) -> bool {
    auto value = integer(object, key);
    if (value) into = *value;
    return value.has_value();
  };
  auto missing = [](const char* key) { return std::string("no integer \"") + key + "\""; };
  const bool isDevice = object.contains("d");
  switch (event.kind) {
    case TraceKind::Start:
      start = TraceStart{string(object, "wall"),    integer(object, "pid").value_or(0),
                         string(object, "target"),  optionalString(object, "library"),
                         string(object, "version"), boolean(object, "bodies")};
      return std::nullopt;
    case TraceKind::End:
      event.text = string(object, "reason");
      event.count = integer(object, "queued").value_or(0);
      return std::nullopt;
    case TraceKind::Dropped:
      event.count = integer(object, "lines").value_or(0);
      return std::nullopt;
    case TraceKind::Consumed:
      event.fromDevice = isDevice;
      event.text = string(object, "by");
      if (!need(isDevice ? "d" : "p", event.id)) return missing(isDevice ? "d" : "p");
      return std::nullopt;
    case TraceKind::DeviceMessage:
    case TraceKind::DeviceUndecodable:
    case TraceKind::Relayed:
      event.fromDevice = true;
      if (!need("d", event.id)) return missing("d");
      if (event.kind != TraceKind::Relayed && !need("link", event.link)) return missing("link");
      break;
    case TraceKind::ParentMessage:
    case TraceKind::ParentUndecodable:
    case TraceKind::Queued:
    case TraceKind::Handed:
    case TraceKind::Lost:
    case TraceKind::HandedBack:
      if (!need("p", event.id)) return missing("p");
      if ((event.kind == TraceKind::Handed || event.kind == TraceKind::Lost ||
           event.kind == TraceKind::HandedBack) &&
          !need("link", event.link))
        return missing("link");
      break;
    case TraceKind::Service:
      // A service start of no link (the notifier's) says "link": null.
      if (const auto found = object.find("link"); found != object.end() && found->is_null()) break;
      if (!need("link", event.link)) return missing("link");
      break;
    case TraceKind::LinkUp:
    case TraceKind::LinkDown:
    case TraceKind::IdleExit:
      if (!need("link", event.link)) return missing("link");
      break;
    case TraceKind::Search:
    case TraceKind::Attached:
    case TraceKind::Detached:
    case TraceKind::Notifier: break;
  }
  event.command = optionalString(object, "command");
  event.session = integer(object, "session").value_or(0);
  event.size = integer(object, event.kind == TraceKind::Queued ? "bytes" : "size").value_or(0);
  switch (event.kind) {
    case TraceKind::Queued: event.count = integer(object, "depth").value_or(0); break;
    case TraceKind::Handed: event.flag = boolean(object, "from-queue"); break;
    case TraceKind::Attached:
    case TraceKind::Detached:
      event.text = string(object, "device");
      event.detail = string(object, "transport");
      event.flag = boolean(object, "target");
      break;
    case TraceKind::Service:
      event.service = string(object, "service");
      event.text = string(object, "step");
      event.flag = boolean(object, "ok");
      event.code = integer(object, "error");
      event.detail = string(object, "text");
      break;
    case TraceKind::LinkUp: event.detail = string(object, "transport"); break;
    case TraceKind::LinkDown:
      event.text = string(object, "cause");
      event.code = integer(object, "errno");
      event.count = integer(object, "unsent").value_or(0);
      break;
    case TraceKind::Notifier:
      event.text = string(object, "state");
      event.code = integer(object, "error");
      event.detail = string(object, "text");
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

TraceLog& TraceReader::_current() {
  if (_runs.empty()) _runs.emplace_back().firstLine = _line;
  return _runs.back();
}

TraceLineResult TraceReader::line(std::string_view text) {
  ++_line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find_first_not_of(" \t") == std::string_view::npos) return TraceLineResult::Nothing;
  auto problem = [&](std::string reason) {
    TraceLog& run = _current();
    run.problems.push_back({_line, std::move(reason)});
    run.lastLine = _line;
    return TraceLineResult::Problem;
  };
  const json object = json::parse(text, nullptr, false);
  if (object.is_discarded()) return problem("not JSON");
  if (!object.is_object()) return problem("not a JSON object");
  TraceEvent event;
  event.line = _line;
  const auto name = object.find("ev");
  if (name == object.end() || !name->is_string()) return problem("no \"ev\" name");
  const auto kind = kindNamed(name->get_ref<const std::string&>());
  if (!kind) return TraceLineResult::Nothing;  // a kind of a later version
  event.kind = *kind;
  const auto t = integer(object, "t");
  if (!t) return problem("no integer \"t\"");
  if (*t < 0 || *t > kMaxTime) return problem("\"t\" out of range");
  event.t = *t;
  // A start begins a run of its own, unless nothing but skipped lines came
  // before it in the file (those stay with it).
  bool newRun = false;
  if (event.kind == TraceKind::Start) {
    const bool fresh = !_runs.empty() && _runs.back().events.empty() && !_runs.back().start;
    if (!fresh) {
      _runs.emplace_back().firstLine = _line;
      newRun = _runs.size() > 1;
    }
  }
  TraceLog& run = _current();
  run.lastLine = _line;
  if (auto reason = fill(object, event, run.start)) {
    run.problems.push_back({_line, name->get<std::string>() + ": " + *reason});
    return TraceLineResult::Problem;
  }
  run.events.push_back(std::move(event));
  return newRun ? TraceLineResult::NewRun : TraceLineResult::Event;
}

std::vector<TraceLog> readTraceRuns(std::istream& in) {
  TraceReader reader;
  std::string text;
  while (std::getline(in, text)) reader.line(text);
  if (reader.runs().empty()) reader.runs().emplace_back();
  return std::move(reader.runs());
}
