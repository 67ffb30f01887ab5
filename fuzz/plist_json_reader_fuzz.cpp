// Fuzz target of the JSON reader of the tools (tools/common/PlistJson.h):
// what tqh-parent reads from a person, one line a message, and what
// tqh-plist turns into the binary form. The input is taken as JSON text.
//
// Checked, whatever the text:
// - a refusal is one non-empty line of text and no value;
// - an accepted value writes as JSON, one-line and indented, and both read
//   back to the same value, bit for bit (the reader makes only the one quiet
//   NaN, which is what the writer's "nan" reads back as); the one-line text
//   is a fixed point: written again it is the same text;
// - an accepted value also has a binary form (what tqh-parent sends), which
//   reads back to the same value.
// Any breach aborts, which libFuzzer records as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"
#include "tools/common/PlistJson.h"

namespace {

[[noreturn]] void breach(const char* what, const std::string& detail) {
  std::fprintf(stderr, "plist_json_reader_fuzz: %s\n%s\n", what, detail.substr(0, 4096).c_str());
  std::fflush(stderr);
  std::abort();
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Deep sameness, stricter than operator==: reals and dates by their bits.
bool sameValue(const PlistValue* a, const PlistValue* b) {
  if (!a || !b) return !a && !b;
  if (a->type() != b->type()) return false;
  switch (a->type()) {
    case PlistType::Real: return sameBits(*a->realValue(), *b->realValue());
    case PlistType::Date: return sameBits(*a->dateValue(), *b->dateValue());
    case PlistType::Array: {
      const auto& xs = *a->arrayItems();
      const auto& ys = *b->arrayItems();
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (!sameValue(xs[i], ys[i])) return false;
      return true;
    }
    case PlistType::Dictionary: {
      const auto& xs = *a->dictItems();
      const auto& ys = *b->dictItems();
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (xs[i].key != ys[i].key || !sameValue(xs[i].value, ys[i].value)) return false;
      return true;
    }
    default: return *a == *b;
  }
}

// A value read back from `text` must be `expected`, bit for bit.
void readsBackAs(const std::string& text, const Plist& expected, const char* form) {
  std::string error;
  const Plist again = plistFromJsonText(text, error);
  if (!again) breach(form, "refused on reading back: " + error + "\n" + text);
  if (!plistEqual(again, expected) || !sameValue(again.get(), expected.get()))
    breach(form, "reads back to another value\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const Plist value = plistFromJsonText(text, error);
  if (!value) {
    if (error.empty()) breach("a refusal without a reason", std::string(text));
    if (error.find_first_of("\r\n") != std::string::npos)
      breach("a refusal of more than one line", error);
    return 0;
  }

  std::string writeError;
  const std::optional<std::string> line = plistToJsonText(value, writeError);
  if (!line) breach("an accepted value cannot be written as JSON", writeError);
  if (line->find('\n') != std::string::npos) breach("the one-line form has a line break", *line);
  readsBackAs(*line, value, "the one-line form");

  const std::optional<std::string> pretty = plistToJsonText(value, writeError, 2);
  if (!pretty) breach("an accepted value cannot be written indented", writeError);
  readsBackAs(*pretty, value, "the indented form");

  // The writer's text is canonical: what it reads back writes the same text.
  const Plist again = plistFromJsonText(*line, error);
  const std::optional<std::string> relined = plistToJsonText(again, writeError);
  if (!relined || *relined != *line) breach("the one-line form is no fixed point", *line);

  // The reader refuses invalid UTF-8 and over-deep nesting, so the binary
  // writer must take every value it answers.
  const std::optional<std::vector<uint8_t>> bytes = writeBinaryPlist(value);
  if (!bytes) breach("an accepted value has no binary form", *line);
  const Plist fromBytes = readBinaryPlist(*bytes);
  if (!fromBytes || !sameValue(fromBytes.get(), value.get()))
    breach("the binary form reads back to another value", *line);
  return 0;
}
