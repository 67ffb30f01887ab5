// What the binary reader notes at the first fault of a read, and the text
// made of it once the read has failed. The reader fills the note on its
// failure paths only (a few stores); the text is made by the caller that
// asked for a reason. Not for use outside platform/plist.
// Thread: the note belongs to the read that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/plist/BinaryPlist.h"

struct BinaryPlistFault {
  using Kind = PlistReadError::Kind;

  // What is wrong with the trailer, for Kind::BadTrailer (in `detail`).
  enum Trailer : uint8_t { kOffsetSize, kRefSize, kTableOffset, kObjectCount, kTopObject };
  // What is wrong with a count, for Kind::BadCount (in `detail`).
  enum Count : uint8_t { kNotInteger, kNegative };

  // Only `kind` is set before a fault: a read that succeeds spends no more
  // on its note than that. The rest is set by note().
  Kind kind = Kind::None;
  // Where the fault lies (see PlistReadError::offset); kPending while the
  // container that referred to the object concerned is not known yet.
  size_t offset;
  static constexpr size_t kPending = PlistReadError::kNoOffset - 1;
  uint8_t detail;
  // Figures for the text, by kind: an object's number, a count, a width, a
  // bound, a byte's offset; see BinaryPlistFault.cpp.
  uint64_t a;
  uint64_t b;
  uint64_t c;
  // The key given twice, for Kind::DuplicateKey: it views the failed
  // read's document, so the text is made before the reader is gone.
  const char* keyData;
  size_t keySize;

  // Notes a fault unless one is noted already: the first fault met is the
  // innermost, and the containers above it only pass the failure on.
  bool note(Kind k, size_t at, uint64_t x = 0, uint64_t y = 0, uint64_t z = 0, uint8_t what = 0) {
    if (kind != Kind::None) return false;
    kind = k;
    offset = at;
    a = x;
    b = y;
    c = z;
    detail = what;
    keyData = nullptr;
    keySize = 0;
    return true;
  }
};

// The reason for a failed read of `bytes` whose reader noted `fault`; for
// input that does not begin "bplist00", what it looks like instead.
PlistReadError describeBinaryPlistFault(const BinaryPlistFault& fault,
                                        std::span<const uint8_t> bytes);
