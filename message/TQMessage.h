// The message record: a session number, a command name, a parameter
// dictionary and an opaque signature, with its dictionary form (keys
// "Session", "Command", "Params", "Sig") and its byte form (that dictionary
// as a binary property list).
// Shared through std::shared_ptr; values are shared with the dictionaries it
// is read from or turned into, never copied. A message is used by one thread
// at a time and takes no lock; posting it to another thread hands it over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

class TQMessage {
 public:
  // An empty message: session 0, every other field null.
  TQMessage();
  // Reads the dictionary form (null gives an empty message). "Session"
  // must be a number, "Command" a string, "Params" a dictionary and "Sig"
  // byte data; a value of another type leaves its field null (session 0).
  // Other keys are ignored. A session outside 0..4294967295 is brought into
  // range modulo 2^32: its low 32 bits, so -1 becomes 4294967295. A real
  // session is cut toward zero first (-1.5 becomes 4294967295), a NaN or an
  // infinity is 0, and a boolean session is 1 (true) or 0 (false).
  explicit TQMessage(const Plist& dictionary);

  // A new message with the session counter's current value (not advanced).
  // A name that is not a string, or parameters that are not a dictionary,
  // are left null.
  static std::shared_ptr<TQMessage> messageWithName(Plist name, Plist parameters);
  static std::shared_ptr<TQMessage> messageWithName(const char* name, Plist parameters);
  // As above, then the session set to `session`; the counter is untouched.
  static std::shared_ptr<TQMessage> messageWithName(Plist name, Plist parameters, uint32_t session);
  static std::shared_ptr<TQMessage> messageFromDictionary(const Plist& dictionary);
  // Decodes the byte form. Bytes that are not a binary property list, or
  // whose top value is not a dictionary, give null and one level-3 line.
  static std::shared_ptr<TQMessage> messageFromData(std::span<const uint8_t> bytes);

  // The process-wide session counter; plain reads and writes, no lock.
  static uint32_t nextSessionNumber();  // counter + 1 (mod 2^32), stored
  static uint32_t currentSessionNumber();
  static void setSessionNumber(uint32_t session);

  const Plist& name() const { return _name; }
  // The name's characters, or null when there is no name.
  const std::string_view* nameString() const { return _name ? _name->stringValue() : nullptr; }
  void setName(Plist name);  // a non-string leaves the name null
  const Plist& parameters() const { return _params; }
  void setParameters(Plist parameters);  // a non-dictionary leaves them null
  const Plist& sig() const { return _sig; }
  void setSig(Plist sig);  // non-data leaves the signature null
  uint32_t sessionNumber() const { return _session; }
  // The parameter under `key`; null when absent or there are no parameters.
  Plist parameterForKey(std::string_view key) const;

  // A new dictionary form: "Session" always, and each of "Command",
  // "Params" and "Sig" whenever its field is set.
  Plist dictionary() const;
  // The byte form; nullopt when the dictionary cannot be serialised.
  std::optional<std::vector<uint8_t>> data() const;
  // Appends the byte form to `out`; false (and `out` unchanged) on failure.
  bool appendData(std::vector<uint8_t>& out) const;
  // "<Session: N, Command: C, Params: P>" or, with a signature,
  // "<Session: N, Command: C, Params: P, Sig:S>".
  std::string description() const;

 private:
  uint32_t _session = 0;
  Plist _name;
  Plist _params;
  Plist _sig;
};
