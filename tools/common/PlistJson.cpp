#include "tools/common/PlistJson.h"

#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/plist/JsonScalars.h"
#include "platform/plist/Utf8.h"

using nlohmann::json;

namespace {

// A key or tag as an error line shows it: `"`, `\` and control characters
// written as JSON writes them, so that a key holding a line break (typed as
// "\n" in the document) cannot split the one-line error, nor a terminal
// control sequence reach the screen of whoever reads the error.
std::string shown(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// A place in a document, as a JSON Pointer ("/Params/List/3"); kept as a
// stack of segments and only joined when an error names it.
class Path {
 public:
  void push(std::string segment) { _segments.push_back(std::move(segment)); }
  void push(size_t index) { _segments.push_back(std::to_string(index)); }
  void pop() { _segments.pop_back(); }
  std::string where() const {
    if (_segments.empty()) return "at the top";
    std::string out = "at ";
    for (const auto& s : _segments) {
      out += '/';
      std::string segment;
      for (char c : s) {
        if (c == '~')
          segment += "~0";
        else if (c == '/')
          segment += "~1";
        else
          segment += c;
      }
      out += shown(segment);
    }
    return out;
  }

 private:
  std::vector<std::string> _segments;
};

// The length of a string's compact JSON text, quotes and escapes included.
size_t quotedLength(std::string_view s) {
  size_t n = 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    n += (c == '"' || c == '\\') ? 2 : (c < 0x20 ? 6 : 1);
  }
  return n;
}

json realJson(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

// Property list to JSON. Every value written is charged against the bounds
// before its children are visited, so a shared input is refused after at
// most kMaxNodes steps, not expanded.
class ToJson {
 public:
  std::string error;
  // Which bound the failure was, if one was.
  enum class Bound { kNone, kValues, kBytes } pastBound = Bound::kNone;

  // With `seen`, each container is converted once and met again costs
  // nothing: what the bounds would be if JSON could share containers, to
  // tell a list that is itself too large from one that multiplies only
  // because it shares. (Scalars count in every place: the reader shares
  // every boolean, and a writer equal strings, unseen.)
  explicit ToJson(std::unordered_set<const PlistValue*>* seen = nullptr) : _seen(seen) {}

  bool convert(const PlistValue* value, json& out, size_t depth) {
    if (!value) return fail("a missing value");
    if (_seen && (value->is(PlistType::Array) || value->is(PlistType::Dictionary)) &&
        !_seen->insert(value).second)
      return true;
    switch (value->type()) {
      case PlistType::Boolean:
        if (!charge(5)) return false;
        out = *value->boolValue();
        return true;
      case PlistType::Integer: {
        if (!charge(20)) return false;
        const auto i = *value->integerValue();
        if (i.isUnsigned)
          out = i.bits;
        else
          out = static_cast<int64_t>(i.bits);
        return true;
      }
      case PlistType::Real:
        if (!charge(36)) return false;
        out = json::object({{"$real", realJson(*value->realValue())}});
        return true;
      case PlistType::Date: {
        if (!charge(40)) return false;
        const double seconds = *value->dateValue();
        auto text = dateToText(seconds);
        out = json::object({{"$date", text ? json(*text) : realJson(seconds)}});
        return true;
      }
      case PlistType::Data: {
        const auto& bytes = *value->dataValue();
        if (!charge(12 + (bytes.size() + 2) / 3 * 4)) return false;
        out = json::object({{"$data", base64Encode(bytes)}});
        return true;
      }
      case PlistType::String: {
        const auto& s = *value->stringValue();
        if (!charge(quotedLength(s))) return false;
        if (!isValidUtf8(s)) return fail("a string that is not valid UTF-8");
        out = std::string(s);
        return true;
      }
      case PlistType::Array:
      case PlistType::Dictionary: break;
    }
    if (depth >= PlistJsonLimits::kMaxDepth)
      return fail("containers nested deeper than " + std::to_string(PlistJsonLimits::kMaxDepth) +
                  " levels");
    if (!charge(2 + value->count())) return false;
    if (const auto* items = value->arrayItems()) {
      out = json::array();
      for (size_t i = 0; i < items->size(); ++i) {
        json item;
        _path.push(i);
        if (!convert((*items)[i], item, depth + 1)) return false;
        _path.pop();
        out.push_back(std::move(item));
      }
      return true;
    }
    const auto& entries = *value->dictItems();
    json object = json::object();
    for (const auto& [key, item] : entries) {
      if (!charge(quotedLength(key) + 1, 0)) return false;
      if (!isValidUtf8(key)) return fail("a key that is not valid UTF-8");
      _path.push(std::string(key));
      json converted;
      if (!convert(item, converted, depth + 1)) return false;
      _path.pop();
      object.emplace(std::string(key), std::move(converted));
    }
    // One key beginning with "$" would read back as a tag: wrap it.
    if (entries.size() == 1 && entries.front().key.starts_with('$')) {
      if (!charge(10, 0)) return false;
      out = json::object({{"$dict", std::move(object)}});
    } else {
      out = std::move(object);
    }
    return true;
  }

 private:
  bool fail(const std::string& what) {
    error = what + " " + _path.where();
    return false;
  }

  bool charge(size_t bytes, size_t nodes = 1) {
    _nodes += nodes;
    _bytes += bytes;
    if (_nodes > PlistJsonLimits::kMaxNodes) {
      error = "the JSON form would hold more than " + std::to_string(PlistJsonLimits::kMaxNodes) +
              " values (objects that the property list shares are repeated in JSON)";
      pastBound = Bound::kValues;
      return false;
    }
    if (_bytes > PlistJsonLimits::kMaxTextBytes) {
      error = "the JSON form would be longer than " +
              std::to_string(PlistJsonLimits::kMaxTextBytes) +
              " bytes (objects that the property list shares are repeated in JSON)";
      pastBound = Bound::kBytes;
      return false;
    }
    return true;
  }

  std::unordered_set<const PlistValue*>* const _seen;
  Path _path;
  size_t _nodes = 0;
  size_t _bytes = 0;
};

// Reads "nan", "inf", "-inf" or a JSON number as a double.
std::optional<double> realFrom(const json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "nan") return std::nan("");
    if (s == "inf") return HUGE_VAL;
    if (s == "-inf") return -HUGE_VAL;
  }
  return std::nullopt;
}

// JSON to property list.
class FromJson {
 public:
  std::string error;

  Plist convert(const json& j, size_t depth) {
    switch (j.type()) {
      case json::value_t::null: return fail("null, which has no property-list form");
      case json::value_t::discarded: return fail("a discarded value");
      case json::value_t::boolean: return PlistValue::boolean(j.get<bool>());
      case json::value_t::number_integer: return PlistValue::integer(j.get<int64_t>());
      case json::value_t::number_unsigned: return PlistValue::unsignedInteger(j.get<uint64_t>());
      case json::value_t::number_float:
        return fail("the bare number " + j.dump() + " (a real is written {\"$real\": " + j.dump() +
                    "})");
      case json::value_t::string: return PlistValue::string(j.get<std::string>());
      case json::value_t::binary: return PlistValue::data(j.get_binary());
      case json::value_t::array: {
        if (depth >= PlistJsonLimits::kMaxDepth) return tooDeep();
        PlistValue::ArrayItems items;
        items.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
          _path.push(i);
          Plist item = convert(j[i], depth + 1);
          if (!item) return nullptr;
          _path.pop();
          items.push_back(std::move(item));
        }
        return PlistValue::array(std::move(items));
      }
      case json::value_t::object: break;
    }
    if (j.size() == 1 && j.begin().key().starts_with('$'))
      return tagged(j.begin().key(), j.begin().value(), depth);
    return dictionary(j, depth);
  }

 private:
  Plist fail(const std::string& what) {
    error = what + " " + _path.where();
    return nullptr;
  }
  Plist tooDeep() {
    return fail("containers nested deeper than " + std::to_string(PlistJsonLimits::kMaxDepth) +
                " levels");
  }

  Plist dictionary(const json& j, size_t depth) {
    if (depth >= PlistJsonLimits::kMaxDepth) return tooDeep();
    // A JSON object's keys come sorted bytewise, as a dictionary keeps them.
    PlistValue::DictItems entries;
    entries.reserve(j.size());
    for (const auto& [key, item] : j.items()) {
      _path.push(key);
      Plist value = convert(item, depth + 1);
      if (!value) return nullptr;
      _path.pop();
      entries.emplace_back(key, std::move(value));
    }
    return PlistValue::dictionaryFromSorted(std::move(entries));
  }

  Plist tagged(const std::string& tag, const json& body, size_t depth) {
    if (tag == "$data") {
      if (!body.is_string()) return fail("\"$data\" without a base64 string");
      auto bytes = base64Decode(body.get_ref<const std::string&>());
      if (!bytes) return fail("\"$data\" with malformed base64");
      return PlistValue::data(std::move(*bytes));
    }
    if (tag == "$real") {
      auto value = realFrom(body);
      if (!value)
        return fail("\"$real\" that is neither a number nor \"nan\", \"inf\" or \"-inf\"");
      return PlistValue::real(*value);
    }
    if (tag == "$date") {
      std::optional<double> seconds;
      if (body.is_string()) {
        seconds = dateFromText(body.get_ref<const std::string&>());
        if (!seconds) seconds = realFrom(body);
      } else if (body.is_number()) {
        seconds = body.get<double>();
      }
      if (!seconds)
        return fail(
            "\"$date\" that is neither YYYY-MM-DDTHH:MM:SS[.fraction]Z (UTC, up to 9 "
            "fraction digits) nor a number of seconds since 2001");
      return PlistValue::date(*seconds);
    }
    if (tag == "$dict") {
      if (!body.is_object()) return fail("\"$dict\" without an object");
      _path.push(tag);
      Plist d = dictionary(body, depth);
      if (d) _path.pop();
      return d;
    }
    return fail("the unknown tag \"" + shown(tag) +
                "\" (a dictionary whose only key begins with \"$\" is written {\"$dict\": {...}})");
  }

  Path _path;
};

// Builds the document from the parser's events (the parser's own builder
// keeps the last of repeated keys, and its filtering builder takes time
// quadratic in the length of an array of objects). Stops at the first
// repeated key and at an integer literal outside 64 bits, naming where.
class DocumentBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t& literal) override {
    if (literal.find_first_of(".eE") == string_t::npos) {
      error = "the integer " + literal + " is outside -2^63 to 2^64-1 " + here();
      return false;
    }
    return add(value);
  }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& key) override {
    if (_open.back()->contains(key)) {
      _key = key;
      error = "the key \"" + shown(key) + "\" appears twice in one object " + here();
      return false;
    }
    _key = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (auto tagEnd = what.find("] ");
        what.starts_with("[json.exception.") && tagEnd != std::string::npos)
      what.erase(0, tagEnd + 2);
    error = "not JSON: " + what;
    return false;
  }

 private:
  // Where the next value goes: the open container's next slot.
  json* slot() {
    if (_open.empty()) return &root;
    json& top = *_open.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return &top[_key];
  }
  template <class V>
  bool add(V&& value) {
    *slot() = json(std::forward<V>(value));
    return true;
  }
  bool open(json container) {
    json* at = slot();
    *at = std::move(container);
    if (!_open.empty())
      _path.push(_open.back()->is_array() ? std::to_string(_open.back()->size() - 1) : _key);
    _open.push_back(at);
    return true;
  }
  bool close() {
    _open.pop_back();
    if (!_open.empty()) _path.pop();
    return true;
  }
  // The place of the value being read now.
  std::string here() {
    if (_open.empty()) return _path.where();
    _path.push(_open.back()->is_array() ? std::to_string(_open.back()->size()) : _key);
    std::string where = _path.where();
    _path.pop();
    return where;
  }

  std::vector<json*> _open;  // the containers not yet closed, outermost first
  std::string _key;          // the key of the next value in an object
  Path _path;                // where the innermost open container sits
};

}  // namespace

std::optional<json> plistToJson(const Plist& value, std::string& error) {
  try {
    ToJson converter;
    json out;
    if (!converter.convert(value.get(), out, 0)) {
      error = converter.error;
      if (converter.pastBound != ToJson::Bound::kNone) {
        // Past a bound: blame sharing only when the values, each taken
        // once, stay within it.
        std::unordered_set<const PlistValue*> seen;
        ToJson once(&seen);
        json ignored;
        if (!once.convert(value.get(), ignored, 0) && once.pastBound != ToJson::Bound::kNone) {
          error = once.pastBound == ToJson::Bound::kValues
                      ? "the property list holds more than " +
                            std::to_string(PlistJsonLimits::kMaxNodes) +
                            " values, more than its JSON form may hold"
                      : "the JSON form of the property list would be longer than " +
                            std::to_string(PlistJsonLimits::kMaxTextBytes) + " bytes";
        }
      }
      return std::nullopt;
    }
    return out;
  } catch (const std::exception& e) {
    error = std::string("cannot convert to JSON: ") + e.what();
    return std::nullopt;
  }
}

std::optional<std::string> plistToJsonText(const Plist& value, std::string& error, int indent) {
  auto j = plistToJson(value, error);
  if (!j) return std::nullopt;
  try {
    return j->dump(indent);
  } catch (const std::exception& e) {
    error = std::string("cannot write JSON: ") + e.what();
    return std::nullopt;
  }
}

Plist plistFromJson(const json& j, std::string& error) {
  try {
    FromJson converter;
    Plist value = converter.convert(j, 0);
    if (!value) error = converter.error;
    return value;
  } catch (const std::exception& e) {
    error = std::string("cannot convert from JSON: ") + e.what();
    return nullptr;
  }
}

Plist plistFromJsonText(std::string_view text, std::string& error) {
  DocumentBuilder builder;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder)) {
      error = builder.error.empty() ? "not JSON" : builder.error;
      return nullptr;
    }
  } catch (const std::exception& e) {
    error = std::string("cannot read JSON: ") + e.what();
    return nullptr;
  }
  return plistFromJson(builder.root, error);
}
