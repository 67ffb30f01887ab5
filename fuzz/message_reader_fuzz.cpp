// Fuzz target of the message readers: the bytes of one frame body from the
// device, read by TQMessage::messageFromData as the link's receive thread
// reads them, and whatever property-list value those bytes hold, read by
// TQMessage(dictionary) as the host reads a dictionary from the parent.
//
// Checked, whatever the bytes:
// - messageFromData answers null exactly when the bytes are not a property
//   list with a dictionary on top, and then logs one bounded level-3 line of
//   the TQFramework category; a decoded message logs nothing;
// - each field is the dictionary's value of the right type (the very value,
//   shared, not a copy), null otherwise; the session is the low 32 bits of
//   an integer "Session" or of a finite real one cut toward zero, 1 or 0 for
//   a boolean one, else 0;
// - a value that is no dictionary gives the empty message;
// - the dictionary form holds "Session" and exactly the fields that are set,
//   reads back to the same message, and its byte form decodes to the same
//   message again and writes the same bytes; appendData agrees with data();
// - the text form stays bounded.
// Any breach aborts, which libFuzzer records as a finding.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

namespace {

// The log lines of one input, seen through the test observer (which runs on
// the calling thread; the fuzzer is single-threaded).
struct SeenLines {
  size_t count = 0;
  int level = 0;
  std::string category;
  std::string message;
};
SeenLines gSeen;

[[noreturn]] void breach(const char* what, const TQMessage* message = nullptr) {
  std::fprintf(stderr, "message_reader_fuzz: %s\n", what);
  if (message) std::fprintf(stderr, "message: %s\n", message->description().c_str());
  std::fflush(stderr);
  std::abort();
}

// A field as the dictionary form gives it: the value when it has the type
// the field takes, else null.
Plist fieldOf(const Plist& dictionary, const char* key, PlistType type) {
  Plist v = dictionary->get(key);
  return (v && v->is(type)) ? v : nullptr;
}

// The low 32 bits of the integer that a finite real is cut to, worked out
// from its parts rather than by the reader's own arithmetic: below 2^63 by
// a plain conversion, above it from the mantissa's bits moved into place.
uint32_t lowBitsOfReal(double r) {
  if (!std::isfinite(r)) return 0;
  if (std::fabs(r) < 9223372036854775808.0) {
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r)) & 0xFFFFFFFFu);
  }
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(r), &exponent);  // |r| = fraction * 2^exponent
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;  // at least 11 here
  uint64_t bits = shift >= 64 ? 0 : mantissa << shift;
  if (r < 0) bits = ~bits + 1;
  return static_cast<uint32_t>(bits & 0xFFFFFFFFu);
}

uint32_t sessionOf(const Plist& dictionary) {
  Plist v = dictionary->get("Session");
  if (!v) return 0;
  if (auto integer = v->integerValue()) return static_cast<uint32_t>(integer->bits & 0xFFFFFFFFu);
  if (auto real = v->realValue()) return lowBitsOfReal(*real);
  if (auto boolean = v->boolValue()) return *boolean ? 1u : 0u;
  return 0;
}

bool sameFields(const TQMessage& a, const TQMessage& b) {
  return a.sessionNumber() == b.sessionNumber() && plistEqual(a.name(), b.name()) &&
         plistEqual(a.parameters(), b.parameters()) && plistEqual(a.sig(), b.sig());
}

bool isEmpty(const TQMessage& m) {
  return m.sessionNumber() == 0 && !m.name() && !m.parameters() && !m.sig();
}

// TQMessage(dictionary) over any value: the fields are the dictionary's own
// values, shared.
void checkReadOf(const Plist& value) {
  const TQMessage message(value);
  if (!value || !value->is(PlistType::Dictionary)) {
    if (!isEmpty(message))
      breach("a value that is no dictionary gave a non-empty message", &message);
    return;
  }
  if (message.sessionNumber() != sessionOf(value))
    breach("session differs from the dictionary's", &message);
  if (message.name() != fieldOf(value, "Command", PlistType::String))
    breach("command is not the dictionary's string", &message);
  if (message.parameters() != fieldOf(value, "Params", PlistType::Dictionary))
    breach("parameters are not the dictionary's dictionary", &message);
  if (message.sig() != fieldOf(value, "Sig", PlistType::Data))
    breach("signature is not the dictionary's data", &message);
  if (message.nameString() != (message.name() ? message.name()->stringValue() : nullptr))
    breach("nameString() is not the name's characters", &message);
}

// The setters keep a value only when it has their field's type.
void checkSetters(const Plist& value) {
  TQMessage message;
  message.setName(value);
  message.setParameters(value);
  message.setSig(value);
  const bool isString = value && value->is(PlistType::String);
  const bool isDictionary = value && value->is(PlistType::Dictionary);
  const bool isData = value && value->is(PlistType::Data);
  if (message.name() != (isString ? value : nullptr) ||
      message.parameters() != (isDictionary ? value : nullptr) ||
      message.sig() != (isData ? value : nullptr))
    breach("a setter kept a value of another type, or dropped one of its own", &message);
}

// The dictionary form and the byte form of a message, and back.
void checkForms(const TQMessage& message) {
  const Plist dict = message.dictionary();
  if (!dict || !dict->is(PlistType::Dictionary)) breach("dictionary() is no dictionary", &message);
  const Plist session = dict->get("Session");
  if (!session || session->uint64Value() != message.sessionNumber())
    breach("dictionary form lacks the session", &message);
  const size_t expectedKeys =
      1 + (message.name() ? 1 : 0) + (message.parameters() ? 1 : 0) + (message.sig() ? 1 : 0);
  if (dict->count() != expectedKeys)
    breach("dictionary form holds other keys than the set fields", &message);
  if (dict->get("Command") != message.name() || dict->get("Params") != message.parameters() ||
      dict->get("Sig") != message.sig())
    breach("dictionary form does not share the fields", &message);

  const TQMessage fromDict(dict);
  if (!sameFields(fromDict, message))
    breach("dictionary form reads back to another message", &message);

  // The reader answers valid UTF-8, no cycles and bounded depth, and the
  // dictionary form nests no deeper than what was read: it must serialise.
  const std::optional<std::vector<uint8_t>> bytes = message.data();
  if (!bytes) breach("data() failed on a message the reader made", &message);
  std::vector<uint8_t> appended = {0x5A};
  if (!message.appendData(appended) || appended.size() != bytes->size() + 1 ||
      appended[0] != 0x5A || !std::equal(bytes->begin(), bytes->end(), appended.begin() + 1))
    breach("appendData() disagrees with data()", &message);

  const size_t linesBefore = gSeen.count;
  const std::shared_ptr<TQMessage> again = TQMessage::messageFromData(*bytes);
  if (!again) breach("messageFromData() refused the bytes of data()", &message);
  if (gSeen.count != linesBefore) breach("decoding good bytes logged a line", &message);
  if (!sameFields(*again, message)) breach("byte form reads back to another message", again.get());
  const std::optional<std::vector<uint8_t>> rewritten = again->data();
  if (!rewritten || *rewritten != *bytes)
    breach("a message read back writes other bytes", again.get());
}

// The text form: three values of at most 16 KiB each (plus "..."), the
// session and the labels.
constexpr size_t kDescriptionBound = 3 * (16 * 1024 + 3) + 96;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Thresholds from no preferences and no marker: every line is off, so
  // nothing is printed and the observer alone sees the lines.
  setenv("TQ_PREFERENCES_DIR", "/nonexistent/message_reader_fuzz", 1);
  setenv("TQ_INTERNAL_MARKER", "/nonexistent/message_reader_fuzz-marker", 1);
  TQLogSetObserverForTesting([](const TQLogRecord& record) {
    ++gSeen.count;
    gSeen.level = record.level;
    gSeen.category = record.category;
    gSeen.message.assign(record.message);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  gSeen = SeenLines{};
  const std::shared_ptr<TQMessage> message = TQMessage::messageFromData(bytes);
  const Plist decoded = readBinaryPlist(bytes);
  const bool isMessage = decoded && decoded->is(PlistType::Dictionary);

  if (!message) {
    if (isMessage) breach("messageFromData() refused a dictionary");
    if (gSeen.count != 1 || gSeen.level != 3 || gSeen.category != kTQLogCategoryFramework)
      breach("undecodable bytes did not log one level-3 TQFramework line");
    if (!gSeen.message.starts_with("Couldn't create message, data <"))
      breach("undecodable bytes logged another line");
    // At most 64 bytes in hex, then the total.
    if (gSeen.message.size() > 31 + 128 + 32)
      breach("the line about undecodable bytes is unbounded");
  } else {
    if (!isMessage) breach("messageFromData() made a message of no dictionary", message.get());
    if (gSeen.count != 0) breach("decoding a message logged a line", message.get());
    const TQMessage direct(decoded);
    if (!sameFields(*message, direct))
      breach("messageFromData() and TQMessage(dictionary) disagree", message.get());
    if (message->description().size() > kDescriptionBound)
      breach("description() is unbounded", message.get());
    checkForms(*message);
  }
  checkReadOf(decoded);
  checkSetters(decoded);
  // The values one level down are more shapes for the dictionary reader
  // (the fuzzer finds nested dictionaries sooner than top-level ones).
  std::vector<Plist> inner;
  if (decoded && decoded->is(PlistType::Dictionary)) {
    for (const auto& entry : *decoded->dictItems()) inner.push_back(entry.value->share());
  } else if (decoded && decoded->is(PlistType::Array)) {
    for (const PlistValue* item : *decoded->arrayItems()) inner.push_back(item->share());
  }
  for (const Plist& value : inner) {
    checkReadOf(value);
    checkSetters(value);
    if (value->is(PlistType::Dictionary)) checkForms(TQMessage(value));
  }
  return 0;
}
