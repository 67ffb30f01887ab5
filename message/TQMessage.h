// The message record: a session number, a command name, a parameter
// dictionary and an opaque signature, with its dictionary form (keys
// "Session", "Command", "Params", "Sig") and its byte form (that dictionary
// as a binary property list).
// Shared through std::shared_ptr; values are shared with the dictionaries it
// is read from or turned into, never copied. A message is used by one thread
// at a time and takes no lock; posting it to another thread hands it over.
//
// A message read from bytes may keep those bytes (its body, a shared
// immutable buffer) when its dictionary is exactly what its byte form would
// write again and the bytes hold nothing but its values: then relaying it
// sends the bytes it came in, and nothing is encoded again. A message made from a body alone (the
// host's queue) reads its fields from the body on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

// A message's encoded form: the body of its frame (a binary property list
// whose top object is a dictionary), shared and never changed. Copies share
// the bytes; any thread may read them.
class TQMessageBody {
 public:
  TQMessageBody() = default;
  // A body holding a copy of `bytes`; an empty span gives an empty body.
  static TQMessageBody copyOf(std::span<const uint8_t> bytes);
  // A body that takes `bytes` over; empty bytes give an empty body.
  static TQMessageBody adopt(std::vector<uint8_t> bytes);
  // A body that is `bytes`, a part of the buffer that `owner` keeps alive
  // (a block read from a pipe or a socket): nothing is copied, and the body
  // shares the owner. REQUIRES: the owner's bytes never change.
  static TQMessageBody view(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {_bytes.get(), _size}; }
  size_t size() const { return _size; }
  explicit operator bool() const { return _bytes != nullptr; }
  // The bytes as a shared pointer to the first, for a writer that holds
  // them until they are written.
  const std::shared_ptr<const uint8_t[]>& shared() const { return _bytes; }

 private:
  std::shared_ptr<const uint8_t[]> _bytes;
  size_t _size = 0;
};

// What a scan of a message's byte form found (TQMessage::scan): the checks
// of a read without building any value, and the fields a relay needs.
struct TQMessageScan {
  bool dictionary = false;       // the top object is a dictionary
  bool relaysUnchanged = false;  // exactly the keys and types TQMessage::relaysUnchanged asks
  uint32_t session = 0;          // when relaysUnchanged
  std::string_view command;  // the "Command" string's UTF-8 when it is ASCII in the input (a view
                             // of the bytes), else empty
  bool commandPresent = false;  // a "Command" key is there
  bool commandAscii = false;    // it is an ASCII string object (so `command` views it)
  bool valuesOnly =
      false;  // every byte belongs to a value or the frame around them (scanBinaryPlist)
};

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
  // As above, for a dictionary decoded from `bytes`: the message keeps a
  // copy of them as its body when relaysUnchanged(dictionary) holds and
  // the bytes hold nothing but the values (the scan's valuesOnly),
  // and
  // then takes only the session and the name from the dictionary, reading
  // the rest from the body if it is asked for. So the decoded values stay
  // with the thread that decoded them and are released there, and the
  // thread that relays the message releases a few blocks, not every value.
  static std::shared_ptr<TQMessage> messageFromDictionary(const Plist& dictionary,
                                                          std::span<const uint8_t> bytes);
  // Decodes the byte form. Bytes that are not a binary property list, or
  // whose top value is not a dictionary, give null and one level-3 line.
  // The message keeps a copy of the bytes as its body as above.
  static std::shared_ptr<TQMessage> messageFromData(std::span<const uint8_t> bytes);
  // A message that is `body` (the byte form of a message, as appendData
  // wrote it or a body kept as above): it writes these bytes, and reads its
  // fields from them only when one is asked for.
  // REQUIRES: `body` decodes to a dictionary.
  static std::shared_ptr<TQMessage> messageWithBody(TQMessageBody body);
  // The message read from `body`, as scan() found it (which
  // accepted it, with a dictionary at the top). It relays its body when
  // the scan found both relaysUnchanged and valuesOnly, and is written
  // again from its values otherwise. One that relays its body and has a
  // short ASCII name (or none) is made without decoding anything: it keeps
  // the body and copies out only its session and name, with no heap block
  // of its own, and reads the rest from the body if it is asked for. Any
  // other is decoded for good (a long or non-ASCII name still relays its
  // body). For a batch that makes its messages in place.
  static TQMessage fromScan(const TQMessageScan& scan, TQMessageBody body);

  // Checks `bytes` exactly as the byte form's reader does (true exactly
  // when readBinaryPlist gives a value) without building any value, and
  // fills `out`: whether the top object is a dictionary and, for one,
  // relaysUnchanged (a "Session" integer of 0 to 4294967295 and no keys but
  // "Session", "Command" (a string), "Params" (a dictionary) and "Sig"
  // (data), as relaysUnchanged(dictionary) below), the session then, and
  // the "Command" fields whenever the top is a dictionary; valuesOnly as
  // scanBinaryPlist finds it. `out` is all defaults when the answer is
  // false; `command` views `bytes`, which must stay as they are while it is
  // looked at. Any thread; allocates nothing once the scan's tables have
  // the size the input needs.
  static bool scan(std::span<const uint8_t> bytes, TQMessageScan& out);

  // Whether `dictionary`, as decoded, is exactly what a message read from
  // it would write again: "Session" an integer from 0 to 4294967295,
  // "Command" (when present) a string, "Params" a dictionary, "Sig" byte
  // data, and no other key. Its bytes may then be relayed as they came.
  static bool relaysUnchanged(const Plist& dictionary);
  static bool relaysUnchanged(const PlistValue& dictionary);

  // The process-wide session counter; plain reads and writes, no lock.
  static uint32_t nextSessionNumber();  // counter + 1 (mod 2^32), stored
  static uint32_t currentSessionNumber();

  // Kept for the interface; nothing in the system calls it (tests reset the
  // counter with it). Sets the process-wide session counter.
  static void setSessionNumber(uint32_t session);

  // The fields. A setter lets go of the body: the message is then encoded
  // when it is written.
  const Plist& name() const;
  // The name's characters, or null when there is no name.
  const std::string_view* nameString() const;
  void setName(Plist name);  // a non-string leaves the name null
  const Plist& parameters() const { return _decoded()._params; }
  void setParameters(Plist parameters);  // a non-dictionary leaves them null
  const Plist& sig() const { return _decoded()._sig; }
  void setSig(Plist sig);  // non-data leaves the signature null
  uint32_t sessionNumber() const { return _named()._session; }
  // The bytes this message writes as they are (see above); empty when it
  // is encoded from its fields.
  const TQMessageBody& body() const { return _body; }
  // The parameter under `key`; null when absent or there are no parameters.
  Plist parameterForKey(std::string_view key) const;

  // A new dictionary form: "Session" always, and each of "Command",
  // "Params" and "Sig" whenever its field is set.
  Plist dictionary() const;
  // The byte form (the body, when the message has one); nullopt when the
  // dictionary cannot be serialised.
  std::optional<std::vector<uint8_t>> data() const;
  // Appends the byte form to `out`; false (and `out` unchanged) on failure.
  bool appendData(std::vector<uint8_t>& out) const;
  // What the message weighs in bytes, for the host's accounting, at no
  // cost: the size of its body, else of the bytes it was read from, else
  // a small constant for a message made here.
  size_t weight() const;
  // The number the host gave the message as it took it (1, 2, ... for the
  // parent's messages), which goes with it through the host's queue and a
  // link's frames, so that whoever watches the host can tell what became
  // of it; 0 for a message the host has not numbered (its own). A message
  // made from another's bytes does not carry it: who keeps the bytes keeps
  // the number beside them.
  uint64_t hostId() const { return _hostId; }
  void setHostId(uint64_t id) { _hostId = id; }
  // "<Session: N, Command: C, Params: P>" or, with a signature,
  // "<Session: N, Command: C, Params: P, Sig:S>".
  std::string description() const;

 private:
  // What of the fields is still to be read from the body.
  enum class Pending : uint8_t { None, ParametersAndSig, All };
  // The message with its fields read from the body when they were not yet.
  const TQMessage& _decoded() const;
  // The same, for the session and the name alone.
  const TQMessage& _named() const { return _pending == Pending::All ? _decoded() : *this; }
  void _setFields(const Plist& dictionary) const;

  // The fields; mutable so that a message made from a body reads them on
  // first use, behind a const accessor (one thread at a time, as above).
  mutable uint32_t _session = 0;
  mutable Plist _name;
  mutable Plist _params;
  mutable Plist _sig;
  mutable Pending _pending = Pending::None;
  TQMessageBody _body;
  size_t _readSize = 0;  // the size of the bytes it was read from; 0 when made here
  uint64_t _hostId = 0;  // see hostId
  // A short name copied out of a relayed body, kept here rather than in a
  // value of its own; _name is made from it only when asked for.
  static constexpr size_t kShortName = 39;
  uint8_t _shortLength = 0;  // 0: no short name (the name is _name)
  char _short[kShortName] = {};
  mutable std::string_view _shortView;
};

// Messages read together (the frames of one read from the parent or from
// the device), made in one block: each message is a pointer into the
// batch that shares it, so a batch of any size costs the reading thread
// two heap blocks (this vector's and the one of finish) rather than some
// for every message, and the thread that lets the last message go frees
// them. Built by one thread, then handed over whole.
class TQMessageBatch {
 public:
  TQMessageBatch() = default;
  // Room for `count` messages, so that adding them moves none.
  void reserve(size_t count) { _messages.reserve(count); }
  // Adds the message of `body` as its scan found it (see TQMessage::fromScan).
  void add(const TQMessageScan& scan, TQMessageBody body) {
    if (_messages.capacity() == 0) _messages.reserve(_hint);
    _messages.push_back(TQMessage::fromScan(scan, std::move(body)));
  }
  // Reads `body` and adds its message; bytes that are no message (as for
  // messageFromData, with its line) add a null one, and answer false.
  bool read(TQMessageBody body);
  // Adds a frame whose bytes were no message: it is handed over as null.
  void addUndecodable() {
    _undecodable.push_back(_messages.size());
    _messages.emplace_back();
  }
  bool empty() const { return _messages.empty(); }
  size_t size() const { return _messages.size(); }
  // The messages in the order added, each sharing the batch; the batch is
  // empty again afterwards.
  std::vector<std::shared_ptr<TQMessage>> finish();

 private:
  std::vector<TQMessage> _messages;
  std::vector<size_t> _undecodable;  // the indexes of null ones, rising
  size_t _hint = 16;                 // the room the next batch starts with: the last one's size
};
