#include "message/TQMessage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <utility>

#include "logging/TQLogging.h"
#include "platform/plist/BinaryPlist.h"

namespace {

// The process-wide session counter. Plain reads and writes: in this system
// it is only read, on the main thread; callers that change it from several
// threads serialise those calls themselves.
uint32_t gSessionCounter = 0;

// Keeps `value` only when it has the type the field expects.
Plist ofType(Plist value, PlistType type) {
  return (value && value->is(type)) ? std::move(value) : nullptr;
}

// A session number from the dictionary form. Any number counts: an integer
// outside 32 bits keeps its low 32 bits (modulo 2^32), so -1 reads as
// 4294967295 and 2^32 + 5 as 5; a real is cut toward zero and then brought
// into range the same way (-1.5 reads as 4294967295); a boolean is 1 or 0.
// A NaN, an infinity and a value that is no number read as 0.
uint32_t sessionFrom(const Plist& value) {
  if (!value) return 0;
  if (auto integer = value->integerValue()) return static_cast<uint32_t>(integer->bits);
  if (auto real = value->realValue()) {
    if (!std::isfinite(*real)) return 0;
    // fmod is exact, so a real of any size keeps its true remainder; one
    // below 0 is moved up into 0 .. 2^32 - 1 as an integer's bits would be.
    constexpr double kTwoTo32 = 4294967296.0;
    double low = std::fmod(std::trunc(*real), kTwoTo32);
    if (low < 0) low += kTwoTo32;
    return static_cast<uint32_t>(low);
  }
  if (auto boolean = value->boolValue()) return *boolean ? 1 : 0;
  return 0;
}

// Undecodable bytes as the log line shows them: hex in <>, as byte data is
// printed elsewhere, cut after 64 bytes so that a large bad frame does not
// become a log line twice its size.
std::string bytesText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr size_t kShown = 64;
  std::string out = "<";
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (bytes.size() > kShown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  out += '>';
  return out;
}

}  // namespace

TQMessageBody TQMessageBody::copyOf(std::span<const uint8_t> bytes) {
  TQMessageBody body;
  if (bytes.empty()) return body;
  std::shared_ptr<uint8_t[]> copy = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  body._bytes = std::move(copy);
  body._size = bytes.size();
  return body;
}

TQMessageBody TQMessageBody::adopt(std::vector<uint8_t> bytes) {
  TQMessageBody body;
  if (bytes.empty()) return body;
  body._size = bytes.size();
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* first = owner->data();
  body._bytes = std::shared_ptr<const uint8_t[]>(std::move(owner), first);
  return body;
}

TQMessageBody TQMessageBody::view(std::shared_ptr<const void> owner,
                                  std::span<const uint8_t> bytes) {
  TQMessageBody body;
  if (bytes.empty() || !owner) return body;
  body._bytes = std::shared_ptr<const uint8_t[]>(std::move(owner), bytes.data());
  body._size = bytes.size();
  return body;
}

TQMessage::TQMessage() = default;

const Plist& TQMessage::name() const {
  if (_shortLength != 0 && !_name) _name = PlistValue::string(std::string(_short, _shortLength));
  return _named()._name;
}

const std::string_view* TQMessage::nameString() const {
  if (_shortLength != 0) {
    _shortView = std::string_view(_short, _shortLength);
    return &_shortView;
  }
  const Plist& value = name();
  return value ? value->stringValue() : nullptr;
}

TQMessage::TQMessage(const Plist& dictionary) { _setFields(dictionary); }

void TQMessage::_setFields(const Plist& dictionary) const {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) return;
  _session = sessionFrom(dictionary->get("Session"));
  _name = ofType(dictionary->get("Command"), PlistType::String);
  _params = ofType(dictionary->get("Params"), PlistType::Dictionary);
  _sig = ofType(dictionary->get("Sig"), PlistType::Data);
}

const TQMessage& TQMessage::_decoded() const {
  if (_pending != Pending::None) {
    _pending = Pending::None;
    _setFields(readBinaryPlist(_body.bytes()));
  }
  return *this;
}

bool TQMessage::relaysUnchanged(const Plist& dictionary) {
  return dictionary && relaysUnchanged(*dictionary);
}

namespace {

// The four fields of a message's dictionary, found in one pass over its
// entries; `others` counts the keys that are none of them.
struct MessageFields {
  const PlistValue* session = nullptr;
  const PlistValue* command = nullptr;
  const PlistValue* params = nullptr;
  const PlistValue* sig = nullptr;
  size_t others = 0;

  explicit MessageFields(const PlistValue& dictionary) {
    const PlistValue::EntryView* entries = dictionary.dictItems();
    if (!entries) return;
    for (const PlistEntry& entry : *entries) {
      const std::string_view key = entry.key;
      if (key == "Session") {
        session = entry.value;
      } else if (key == "Command") {
        command = entry.value;
      } else if (key == "Params") {
        params = entry.value;
      } else if (key == "Sig") {
        sig = entry.value;
      } else {
        ++others;
      }
    }
  }

  // What relaysUnchanged asks of them.
  bool relayUnchanged() const {
    if (others != 0 || !session || !session->is(PlistType::Integer)) return false;
    const std::optional<uint64_t> number = session->uint64Value();
    if (!number || *number > UINT32_MAX) return false;
    return (!command || command->is(PlistType::String)) &&
           (!params || params->is(PlistType::Dictionary)) && (!sig || sig->is(PlistType::Data));
  }
};

}  // namespace

bool TQMessage::relaysUnchanged(const PlistValue& dictionary) {
  return dictionary.is(PlistType::Dictionary) && MessageFields(dictionary).relayUnchanged();
}

std::shared_ptr<TQMessage> TQMessage::messageWithName(Plist name, Plist parameters) {
  auto message = std::make_shared<TQMessage>();
  message->_session = gSessionCounter;
  message->setName(std::move(name));
  message->setParameters(std::move(parameters));
  return message;
}

std::shared_ptr<TQMessage> TQMessage::messageWithName(const char* name, Plist parameters) {
  return messageWithName(name ? PlistValue::string(name) : nullptr, std::move(parameters));
}

std::shared_ptr<TQMessage> TQMessage::messageWithName(Plist name, Plist parameters,
                                                      uint32_t session) {
  auto message = messageWithName(std::move(name), std::move(parameters));
  message->_session = session;
  return message;
}

std::shared_ptr<TQMessage> TQMessage::messageFromDictionary(const Plist& dictionary) {
  return std::make_shared<TQMessage>(dictionary);
}

namespace {

// Whether `bytes` hold their values and nothing else (see
// BinaryPlistScan::valuesOnly): only such bytes are relayed as they came;
// any others are written again from their values.
bool holdsOnlyValues(std::span<const uint8_t> bytes) {
  BinaryPlistScan scan;
  return scanBinaryPlist(bytes, scan) && scan.valuesOnly;
}

// The keys of the dictionary form, as a scan tells them, in the order of
// kKeyNames.
enum ScannedKey : size_t { kSessionKey, kCommandKey, kParamsKey, kSigKey };
constexpr BinaryPlistKeyName kKeyNames[] = {
    BinaryPlistKeyName("Session"), BinaryPlistKeyName("Command"), BinaryPlistKeyName("Params"),
    BinaryPlistKeyName("Sig")};
static_assert(std::size(kKeyNames) <= BinaryPlistTopKeys::kMaxNames);

}  // namespace

std::shared_ptr<TQMessage> TQMessage::messageFromDictionary(const Plist& dictionary,
                                                            std::span<const uint8_t> bytes) {
  if (!relaysUnchanged(dictionary) || !holdsOnlyValues(bytes)) {
    auto message = std::make_shared<TQMessage>(dictionary);
    message->_readSize = bytes.size();
    return message;
  }
  auto message = std::make_shared<TQMessage>();
  message->_readSize = bytes.size();
  message->_body = TQMessageBody::copyOf(bytes);
  message->_session = sessionFrom(dictionary->get("Session"));
  message->_name = dictionary->get("Command");
  message->_pending = Pending::ParametersAndSig;
  return message;
}

std::shared_ptr<TQMessage> TQMessage::messageWithBody(TQMessageBody body) {
  auto message = std::make_shared<TQMessage>();
  message->_readSize = body.size();
  message->_body = std::move(body);
  message->_pending = Pending::All;
  return message;
}

bool TQMessage::scan(std::span<const uint8_t> bytes, TQMessageScan& out) {
  out = TQMessageScan{};
  BinaryPlistTopKeys keys;
  keys.names = kKeyNames;
  keys.count = std::size(kKeyNames);
  BinaryPlistScan scan;
  if (!scanBinaryPlist(bytes, scan, &keys)) return false;
  out.dictionary = scan.dictionary;
  out.valuesOnly = scan.valuesOnly;
  if (!scan.dictionary) return true;
  // What relaysUnchanged asks, of the values as the scan found them.
  using Kind = BinaryPlistScanValue::Kind;
  const BinaryPlistScanValue* values = keys.values;
  bool typesHold = keys.others == 0 &&
                   (!keys.present[kParamsKey] || values[kParamsKey].kind == Kind::Dictionary) &&
                   (!keys.present[kSigKey] || values[kSigKey].kind == Kind::Data);
  if (keys.present[kCommandKey]) {
    const BinaryPlistScanValue& command = values[kCommandKey];
    out.commandPresent = true;
    out.commandAscii = command.kind == Kind::AsciiString;
    if (out.commandAscii) out.command = command.ascii();
    typesHold &= command.kind == Kind::AsciiString || command.kind == Kind::Utf16String;
  }
  const BinaryPlistScanValue& session = values[kSessionKey];
  if (typesHold && keys.present[kSessionKey] && session.kind == Kind::Integer &&
      session.nonNegative && session.integerBits <= UINT32_MAX) {
    out.relaysUnchanged = true;
    out.session = static_cast<uint32_t>(session.integerBits);
  }
  return true;
}

TQMessage TQMessage::fromScan(const TQMessageScan& scan, TQMessageBody body) {
  const bool shortName = !scan.commandPresent || (scan.commandAscii && !scan.command.empty() &&
                                                  scan.command.size() <= kShortName);
  // Bytes that hold anything beside the values are never passed on.
  const bool keepBody = scan.relaysUnchanged && scan.valuesOnly;
  if (keepBody && shortName) {
    TQMessage message;
    message._readSize = body.size();
    message._session = scan.session;
    if (scan.commandPresent) {
      std::memcpy(message._short, scan.command.data(), scan.command.size());
      message._shortLength = static_cast<uint8_t>(scan.command.size());
    }
    message._body = std::move(body);
    message._pending = Pending::ParametersAndSig;
    return message;
  }
  // Anything else is read for good, with values of its own; a long or
  // non-ASCII name still relays its body.
  const Plist decoded = readBinaryPlist(body.bytes());
  if (!decoded) return TQMessage();  // REQUIRES broken: the scan accepted what the reader refuses
  if (keepBody) {
    TQMessage message;
    message._readSize = body.size();
    message._session = scan.session;
    message._name = decoded->get("Command");
    message._body = std::move(body);
    message._pending = Pending::ParametersAndSig;
    return message;
  }
  TQMessage message(decoded);
  message._readSize = body.size();
  return message;
}

bool TQMessageBatch::read(TQMessageBody body) {
  TQMessageScan scan;
  if (!TQMessage::scan(body.bytes(), scan) || !scan.dictionary) {
    TQLOG(kTQLogCategoryFramework, 3, "Couldn't create message, data %@", bytesText(body.bytes()));
    addUndecodable();
    return false;
  }
  add(scan, std::move(body));
  return true;
}

std::vector<std::shared_ptr<TQMessage>> TQMessageBatch::finish() {
  std::vector<std::shared_ptr<TQMessage>> out;
  out.reserve(_messages.size());
  _hint = std::max<size_t>(_messages.size(), 16);
  auto all = std::make_shared<std::vector<TQMessage>>(std::move(_messages));
  size_t nextNull = 0;
  for (size_t i = 0; i < all->size(); ++i) {
    if (nextNull < _undecodable.size() && _undecodable[nextNull] == i) {
      out.emplace_back();
      ++nextNull;
    } else {
      out.push_back(std::shared_ptr<TQMessage>(all, &(*all)[i]));
    }
  }
  _messages = std::vector<TQMessage>();
  _undecodable.clear();
  return out;
}

std::shared_ptr<TQMessage> TQMessage::messageFromData(std::span<const uint8_t> bytes) {
  Plist decoded = readBinaryPlist(bytes);
  // A top value other than a dictionary is no message either: the fields'
  // users expect the dictionary form, so such bytes count as undecodable.
  if (!decoded || !decoded->is(PlistType::Dictionary)) {
    TQLOG(kTQLogCategoryFramework, 3, "Couldn't create message, data %@", bytesText(bytes));
    return nullptr;
  }
  return messageFromDictionary(decoded, bytes);
}

uint32_t TQMessage::nextSessionNumber() {
  gSessionCounter += 1;  // unsigned: 4294967295 wraps to 0
  return gSessionCounter;
}

uint32_t TQMessage::currentSessionNumber() { return gSessionCounter; }

void TQMessage::setSessionNumber(uint32_t session) { gSessionCounter = session; }

void TQMessage::setName(Plist name) {
  _decoded();
  _body = {};
  _shortLength = 0;
  _name = ofType(std::move(name), PlistType::String);
}

void TQMessage::setParameters(Plist parameters) {
  _decoded();
  _body = {};
  _params = ofType(std::move(parameters), PlistType::Dictionary);
}

void TQMessage::setSig(Plist sig) {
  _decoded();
  _body = {};
  _sig = ofType(std::move(sig), PlistType::Data);
}

Plist TQMessage::parameterForKey(std::string_view key) const {
  const Plist& params = parameters();
  return params ? params->get(key) : nullptr;
}

Plist TQMessage::dictionary() const {
  _decoded();
  // Every set field goes in, whatever is null before it: a relayed message
  // with a signature but no parameters keeps its signature, and one with
  // parameters but no command name keeps its parameters.
  MutablePlist dict = PlistValue::dictionary();
  dict->set("Session", PlistValue::unsignedInteger(_session));
  if (_name) dict->set("Command", _name);
  if (_params) dict->set("Params", _params);
  if (_sig) dict->set("Sig", _sig);
  return dict;
}

std::optional<std::vector<uint8_t>> TQMessage::data() const {
  if (_body) return std::vector<uint8_t>(_body.bytes().begin(), _body.bytes().end());
  return writeBinaryPlist(dictionary());
}

bool TQMessage::appendData(std::vector<uint8_t>& out) const {
  if (_body) {
    out.insert(out.end(), _body.bytes().begin(), _body.bytes().end());
    return true;
  }
  return writeBinaryPlist(dictionary(), out);
}

size_t TQMessage::weight() const {
  // A message made here (a "Capabilities", say) is small.
  constexpr size_t kMadeHere = 64;
  if (_body) return _body.size();
  return _readSize > 0 ? _readSize : kMadeHere;
}

std::string TQMessage::description() const {
  _decoded();
  std::string text = "<Session: " + std::to_string(_session);
  text += ", Command: " + plistDescribe(_name);
  text += ", Params: " + plistDescribe(_params);
  if (_sig) text += ", Sig:" + plistDescribe(_sig);
  text += '>';
  return text;
}
