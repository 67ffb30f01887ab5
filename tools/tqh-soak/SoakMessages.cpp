/*
 * Builds the numbered test messages of both sides by drawing from a generator seeded with the
 * run's seed, a stream and the message's number, so the same arguments give the same message
 * again. The pick functions draw single values, taggedParams puts the number beside them, and
 * buildMessage arranges them in one of twelve shapes. soakExpectedForm derives what should arrive
 * from what was sent, and soakTag reads the number back. A shape therefore has to keep its number
 * either in a "Params" dictionary or in the low 32 bits of an integer "Session".
 */
#include "tools/tqh-soak/SoakMessages.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/plist/BinaryPlist.h"

namespace {

// Streams of the run's seed, one for each kind of thing made from it.
constexpr uint64_t kParentStream = 1;
constexpr uint64_t kDeviceStream = 2;

const char* const kStrings[] = {
    "",
    "plain",
    "Gr\xc3\xbc\xc3\x9f\x65",                // Latin with diacritics
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // CJK
    "smile \xf0\x9f\x99\x82",                // outside the BMP: a surrogate pair in UTF-16
    "tab\there, quote \" and backslash \\",
    "line\nbreak\r\n",
};

std::string pickString(SoakRandom& random) {
  if (random.chance(100)) {
    std::string withNul = "nul";
    // The NUL goes in by push_back because a string made from a C literal would stop at it; the
    // result is 3 + 1 + 6 = 10 characters long.
    withNul.push_back('\0');
    withNul += "inside";
    return withNul;
  }
  if (random.chance(100)) return std::string(random.between(100, 2000), 'x');
  return kStrings[random.below(std::size(kStrings))];
}

PlistValue::Bytes pickBytes(SoakRandom& random, size_t size) {
  PlistValue::Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.next());
  return bytes;
}

Plist pickInteger(SoakRandom& random) {
  switch (random.below(6)) {
    case 0: return PlistValue::integer(0);
    case 1: return PlistValue::integer(-1);
    case 2: return PlistValue::integer(std::numeric_limits<int64_t>::min());
    case 3: return PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max());
    case 4: return PlistValue::integer(static_cast<int64_t>(random.below(1000)));
    default: return PlistValue::integer(static_cast<int64_t>(random.next()));
  }
}

Plist pickReal(SoakRandom& random) {
  switch (random.below(5)) {
    case 0: return PlistValue::real(-0.0);
    case 1: return PlistValue::real(std::numeric_limits<double>::quiet_NaN());
    case 2: return PlistValue::real(std::numeric_limits<double>::infinity());
    case 3: return PlistValue::real(1.5);
    default:
      // The shift leaves 53 bits, which a double holds exactly, and 9007199254740992 is 2^53, so
      // the quotient lies in [0, 1) and the value in [0, 1000000).
      return PlistValue::real(static_cast<double>(random.next() >> 11) / 9007199254740992.0 * 1e6);
  }
}

Plist pickValue(SoakRandom& random, int depth) {
  // From depth 3 on only the six scalar kinds can be drawn, which is what ends the recursion. A
  // start at depth 0 allows containers at depths 0, 1 and 2; a start at depth 2 allows one level
  // of them.
  const uint64_t kinds = depth >= 3 ? 6 : 8;
  switch (random.below(kinds)) {
    case 0: return PlistValue::string(pickString(random));
    case 1: return pickInteger(random);
    case 2: return pickReal(random);
    case 3: return PlistValue::boolean(random.chance(500));
    case 4:
      // The cast to a signed type comes before the subtraction, so the whole seconds run from
      // -1000000000 to 999999999 instead of wrapping below zero; thousandths are added on top.
      return PlistValue::date(
          static_cast<double>(static_cast<int64_t>(random.below(2000000000)) - 1000000000) +
          static_cast<double>(random.below(1000)) / 1000.0);
    case 5: return PlistValue::data(pickBytes(random, random.below(64)));
    case 6: {
      MutablePlist array = PlistValue::array();
      const uint64_t n = random.below(5);
      for (uint64_t i = 0; i < n; ++i) array->append(pickValue(random, depth + 1));
      return array;
    }
    default: {
      MutablePlist dict = PlistValue::dictionary();
      const uint64_t n = random.below(5);
      for (uint64_t i = 0; i < n; ++i)
        dict->set("k" + std::to_string(random.below(8)), pickValue(random, depth + 1));
      return dict;
    }
  }
}

// Parameters with the number and a few values of every kind.
MutablePlist taggedParams(SoakRandom& random, uint32_t seq, bool rich) {
  MutablePlist params = PlistValue::dictionary();
  params->set(kSoakTagKey, PlistValue::integer(seq));
  // Plain parameters get 0 to 2 values that start at depth 2; rich ones start at depth 0. The keys
  // p0, p1 and so on cannot overwrite the number.
  const uint64_t n = rich ? random.between(4, 10) : random.below(3);
  for (uint64_t i = 0; i < n; ++i)
    params->set("p" + std::to_string(i), pickValue(random, rich ? 0 : 2));
  return params;
}

// These names must not include "ConnectionInvalid" or "Capabilities": they are also used in shapes
// without parameters, where soakIsConnectionInvalid and soakIsCapabilities could not tell such a
// message from tqh's own.
const char* const kParentCommands[] = {"Sync", "Record", "Changes",
                                       "Ack",  "Ping",   "Unicode-\xe5\x91\xbd\xe4\xbb\xa4"};
const char* const kDeviceCommands[] = {"Reply", "Changes", "Ping", "Status",
                                       "Unicode-\xe5\x91\xbd\xe4\xbb\xa4"};
// Names with a meaning somewhere in the system, sent where they have none.
const char* const kParentSpecialCommands[] = {"Pong", "IdleExit", "Capabilities",
                                              "ConnectionInvalid", ""};
// "IdleExit" and "Pong" have no place here, since a relayed device message has to reach the parent
// and tqh acts on those two itself.
const char* const kDeviceSpecialCommands[] = {"Capabilities", "ConnectionInvalid", ""};

template <size_t N>
const char* pick(SoakRandom& random, const char* const (&names)[N]) {
  return names[random.below(N)];
}

// Draws a shape from 0 to 99 and compares it with rising limits, so a branch's share in percent is
// its limit minus the one before: 0 to 39 is 40 percent, 40 to 54 is 15, 98 and 99 are 2. Values
// are drawn as the calls are made, so moving, adding or removing one gives the same seed other
// messages.
Plist buildMessage(SoakRandom& random, uint32_t seq, bool fromParent) {
  const auto command = [&] {
    return PlistValue::string(fromParent ? pick(random, kParentCommands)
                                         : pick(random, kDeviceCommands));
  };
  const auto sig = [&] { return PlistValue::data(pickBytes(random, random.between(0, 32))); };
  MutablePlist message = PlistValue::dictionary();
  const uint64_t shape = random.below(100);
  if (shape < 40) {  // every field
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    message->set("Params", taggedParams(random, seq, false));
    message->set("Sig", sig());
  } else if (shape < 55) {  // no signature
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    message->set("Params", taggedParams(random, seq, false));
  } else if (shape < 62) {  // no parameters: the session carries the number
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    if (random.chance(500)) message->set("Sig", sig());
  } else if (shape < 67) {  // no command
    message->set("Session", PlistValue::integer(seq));
    message->set("Params", taggedParams(random, seq, false));
  } else if (shape < 70) {  // nothing but the session
    message->set("Session", PlistValue::integer(seq));
  } else if (shape < 75) {  // a session outside 32 bits: its low 32 bits are kept
    // Each variant leaves seq in the low 32 bits. For seq 7 they are 7 - 2^32 = -4294967289, 7 + 5
    // * 2^32 = 21474836487 and 0xffffffff00000007, and soakExpectedForm brings all three back to
    // 7.
    switch (random.below(3)) {
      case 0:
        message->set("Session",
                     PlistValue::integer(static_cast<int64_t>(seq) - (int64_t{1} << 32)));
        break;
      case 1:
        message->set("Session",
                     PlistValue::integer(static_cast<int64_t>(seq) + (int64_t{5} << 32)));
        break;
      default:
        message->set("Session", PlistValue::unsignedInteger(~uint64_t{0xffffffff} | seq));
        break;
    }
    message->set("Command", command());
    message->set("Params", taggedParams(random, seq, false));
  } else if (shape < 80) {  // fields of the wrong type are left out
    // A string session becomes 0 in the expected form, so the number survives only in "Params",
    // which keeps its right type here.
    message->set("Session", PlistValue::string(std::to_string(seq)));
    message->set("Command", PlistValue::integer(7));
    message->set("Params", taggedParams(random, seq, false));
    message->set("Sig", PlistValue::string("not data"));
  } else if (shape < 84) {  // parameters that are no dictionary
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    // The array is dropped on the way, so here the integer session is the one field that carries
    // the number.
    message->set("Params", PlistValue::array({PlistValue::integer(seq)}));
  } else if (shape < 88) {  // keys the message record does not know
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    message->set("Params", taggedParams(random, seq, false));
    message->set("Extra", pickValue(random, 1));
    message->set("session", PlistValue::integer(1));
  } else if (shape < 92) {  // a name that means something elsewhere
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", PlistValue::string(fromParent ? pick(random, kParentSpecialCommands)
                                                          : pick(random, kDeviceSpecialCommands)));
    // The tagged parameters tell this message from tqh's own "Capabilities" or
    // "ConnectionInvalid", which come without a number or without parameters.
    message->set("Params", taggedParams(random, seq, false));
  } else if (shape < 98) {  // nested values of every kind
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    message->set("Params", taggedParams(random, seq, true));
    message->set("Sig", sig());
  } else {  // a large body
    MutablePlist params = taggedParams(random, seq, false);
    const size_t size = random.chance(100) ? random.between(512 * 1024, 1024 * 1024)
                                           : random.between(16 * 1024, 128 * 1024);
    params->set("Blob", PlistValue::data(pickBytes(random, size)));
    message->set("Session", PlistValue::integer(seq));
    message->set("Command", command());
    message->set("Params", params);
  }
  return message;
}

}  // namespace

Plist soakParentMessage(uint64_t runSeed, uint32_t seq) {
  SoakRandom random(soakSeedFor(runSeed, kParentStream, seq));
  return buildMessage(random, seq, true);
}

Plist soakDeviceMessage(uint64_t runSeed, uint32_t seq, SoakDeviceKind kind) {
  if (kind == SoakDeviceKind::Pong) {
    return PlistValue::dictionary(
        {{"Session", PlistValue::integer(seq)},
         {"Command", PlistValue::string("Pong")},
         {"Params", PlistValue::dictionary({{kSoakTagKey, PlistValue::integer(seq)}})}});
  }
  SoakRandom random(soakSeedFor(runSeed, kDeviceStream, seq));
  return buildMessage(random, seq, false);
}

Plist soakIdleExitMessage() {
  return PlistValue::dictionary(
      {{"Session", PlistValue::integer(0)}, {"Command", PlistValue::string("IdleExit")}});
}

// Builds a new dictionary to compare with. A null message gives just a "Session" of 0, because the
// session is set before the null test.
Plist soakExpectedForm(const Plist& sent) {
  MutablePlist out = PlistValue::dictionary();
  uint64_t session = 0;
  if (const Plist value = sent ? sent->get("Session") : nullptr)
    if (const auto integer = value->integerValue()) session = integer->bits & 0xffffffffu;
  // The mask works on the integer's bits, so a session of -1 becomes 4294967295, and the masked
  // value always fits int64_t.
  out->set("Session", PlistValue::integer(static_cast<int64_t>(session)));
  if (!sent) return out;
  if (const Plist command = sent->get("Command"); command && command->is(PlistType::String))
    out->set("Command", command);
  if (const Plist params = sent->get("Params"); params && params->is(PlistType::Dictionary))
    out->set("Params", params);
  if (const Plist sig = sent->get("Sig"); sig && sig->is(PlistType::Data)) out->set("Sig", sig);
  return out;
}

// Tries the tag first, because a message whose session had the wrong type arrives with session 0:
// number 9 then comes as SoakSeq 9 beside Session 0. A tag out of range falls through to the
// session. Both are held to 1..2^32-1 before the cast, which would otherwise cut a larger value
// down to some other message's number.
std::optional<uint32_t> soakTag(const Plist& received) {
  if (!received) return std::nullopt;
  if (const Plist params = received->get("Params"))
    if (const Plist tag = params->get(kSoakTagKey))
      if (const auto value = tag->int64Value(); value && *value > 0 && *value <= 0xffffffff)
        return static_cast<uint32_t>(*value);
  if (const Plist session = received->get("Session"))
    if (const auto value = session->int64Value(); value && *value > 0 && *value <= 0xffffffff)
      return static_cast<uint32_t>(*value);
  return std::nullopt;
}

namespace {
// False for a null message, a missing command or one that is no string, so a caller may use
// `received` once this has returned true.
bool commandIs(const Plist& message, const char* name) {
  const Plist command = message ? message->get("Command") : nullptr;
  const std::string_view* text = command ? command->stringValue() : nullptr;
  return text && *text == name;
}
}  // namespace

bool soakIsCapabilities(const Plist& received) {
  if (!commandIs(received, "Capabilities")) return false;
  const Plist params = received->get("Params");
  return !params || !params->get(kSoakTagKey);
}

bool soakIsConnectionInvalid(const Plist& received) {
  return commandIs(received, "ConnectionInvalid") && !received->get("Params");
}

std::vector<uint8_t> soakUndecodableBody(SoakRandom& random) {
  switch (random.below(5)) {
    case 0: {  // bytes that are no property list
      std::vector<uint8_t> bytes = pickBytes(random, random.between(1, 300));
      // The lower bound of 1 makes bytes[0] exist, and 'X' rules out a chance match with the
      // magic, which begins with 'b'.
      bytes[0] = 'X';
      return bytes;
    }
    case 1: {  // the right magic, then nonsense
      std::vector<uint8_t> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
      const auto tail = pickBytes(random, random.between(0, 100));
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      return bytes;
    }
    case 2: {  // a property list whose top is an array
      std::vector<uint8_t> bytes;
      writeBinaryPlist(
          PlistValue::array({PlistValue::string("not"), PlistValue::string("a message")}), bytes);
      return bytes;
    }
    case 3: {  // a message cut short
      std::vector<uint8_t> bytes;
      writeBinaryPlist(PlistValue::dictionary({{"Session", PlistValue::integer(1)},
                                               {"Command", PlistValue::string("Truncated")}}),
                       bytes);
      // A binary property list ends in a trailer that locates its objects, and dropping the second
      // half takes that end away.
      bytes.resize(bytes.size() / 2);
      return bytes;
    }
    default:  // nothing: a zero-length frame
      return {};
  }
}
