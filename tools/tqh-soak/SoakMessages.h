// The messages of a soak run: what the parent and the device send, made
// from the run's seed and the message's number alone, so that the checks
// can make a message again instead of keeping it; the form a message takes
// once it has passed tqh; and the number each message carries.
// Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/plist/PlistValue.h"
#include "tools/tqh-soak/SoakRandom.h"

// The parameter that carries a message's number. A message without a
// parameter dictionary carries its number as its session.
inline constexpr const char* kSoakTagKey = "SoakSeq";

// What the parent sends as its message number `seq` (from 1): every shape a
// parent may send, from the plain message to fields of the wrong type, keys
// the message record does not know, special command names ("Ping", which
// the soak's device answers with "Pong"; "Pong" and "IdleExit", which must
// still reach the device) and, rarely, a large body. Each carries `seq` in
// at least one field that survives.
Plist soakParentMessage(uint64_t runSeed, uint32_t seq);

// What the device sends as its message number `seq`. A "Pong" is consumed
// by tqh and must never reach the parent; every other kind must.
enum class SoakDeviceKind : uint8_t { Relayed, Pong };
Plist soakDeviceMessage(uint64_t runSeed, uint32_t seq, SoakDeviceKind kind);

// The device's idle-exit notice, as the sync service sends it.
Plist soakIdleExitMessage();

// The dictionary form of a message after it has passed through tqh's
// message record: "Session" always (an integer brought to 0..2^32-1 by its
// low 32 bits, 0 when it was missing or not an integer); "Command",
// "Params" and "Sig" only when they were a string, a dictionary and byte
// data; every other key gone.
Plist soakExpectedForm(const Plist& sent);

// The number a received message carries: its "SoakSeq" parameter, else its
// session when that is not 0. nullopt for a message without one.
std::optional<uint32_t> soakTag(const Plist& received);

// True for the message that tqh sends on each new link when it has a
// library identifier: "Capabilities" without a number.
bool soakIsCapabilities(const Plist& received);
// True for the "ConnectionInvalid" that tqh itself sends the parent: that
// command without parameters.
bool soakIsConnectionInvalid(const Plist& received);

// A frame body that is no message: bytes that are not a binary property
// list, a property list whose top is not a dictionary, a cut-off one, or
// nothing at all.
std::vector<uint8_t> soakUndecodableBody(SoakRandom& random);
