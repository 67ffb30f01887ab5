#include "link/TQHostLinkFrameReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/wire/FrameIO.h"

namespace {

// The bytes of the whole frames at the start of `bytes` (none past a length
// above `maxBody`).
size_t wholeFrameBytes(const uint8_t* bytes, size_t size, uint32_t maxBody) {
  size_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = getFrameLength(bytes + at);
    if (length > maxBody || size - at - 4 < length) break;
    at += 4 + size_t{length};
  }
  return at;
}

}  // namespace

TQHostLinkFrameReader::TQHostLinkFrameReader(uint32_t maxBody)
    : TQHostLinkFrameReader(maxBody, kReceiveAreaSize, nullptr) {}

TQHostLinkFrameReader::TQHostLinkFrameReader(uint32_t maxBody, size_t largestArea,
                                             std::function<bool()> waiting)
    : _maxBody(maxBody),
      _largestArea(waiting ? std::max(largestArea, kReceiveAreaSize) : kReceiveAreaSize),
      _waiting(std::move(waiting)),
      _area(std::make_shared_for_overwrite<uint8_t[]>(kReceiveAreaSize)),
      _areaCapacity(kReceiveAreaSize) {}

void TQHostLinkFrameReader::_adapt(bool filled) {
  if (!_waiting || (!filled && _areaSize == kReceiveAreaSize)) return;
  if (!_waiting()) {
    _areaSize = kReceiveAreaSize;
  } else if (filled) {
    _areaSize = std::min(_areaSize * 2, _largestArea);
  }
}

void TQHostLinkFrameReader::_replaceArea(const uint8_t* carry) {
  std::shared_ptr<uint8_t[]> fresh = std::make_shared_for_overwrite<uint8_t[]>(_areaSize);
  std::memcpy(fresh.get(), carry, _carry);
  _area = std::move(fresh);
  _areaCapacity = _areaSize;
  _areaHanded = false;
}

void TQHostLinkFrameReader::_handGathered(const FrameHandler& frame) {
  if (!_gathered) {
    _refused.push_back(_recvLength);
  } else {
    _handing = true;
    frame(std::span<const uint8_t>(_gathered.get(), _gatheredSize));
    _handing = false;
    _gathered.reset();  // the body's buffer goes with its frame
  }
  _recvLength = 0;
  _gatheredSize = 0;
}

TQHostLinkFrameReader::Result TQHostLinkFrameReader::consume(size_t count,
                                                             const FrameHandler& frame) {
  if (_refusedLength != 0) return Result::Oversize;
  const size_t offered = readCapacity();
  if (count > offered) {
    // A caller that read past the area has already overwritten memory.
    std::fprintf(stderr, "TQHostLinkFrameReader: %zu bytes consumed, room for %zu; aborting\n",
                 count, offered);
    std::abort();
  }

  if (_readsIntoBody()) {
    // The bytes went straight into the body's buffer.
    _gatheredSize += count;
    if (_gatheredSize == _recvLength) _handGathered(frame);
    _adapt(count == offered);
    if (_areaCapacity != _areaSize) _replaceArea(_area.get());  // no carry while a body is read
    return Result::Consumed;
  }

  uint8_t* const area = _area.get();
  const size_t total = _carry + count;
  size_t position = 0;
  _carry = 0;
  // The rest of a body that spans reads (or of one refused, dropped).
  if (_recvLength != 0) {
    const size_t take = std::min(total, size_t{_recvLength} - _gatheredSize);
    if (_gathered) std::memcpy(_gathered.get() + _gatheredSize, area, take);
    _gatheredSize += take;
    position = take;
    if (_gatheredSize == _recvLength) _handGathered(frame);
  }

  // The whole frames that follow, handed over where they lie; those that
  // fill little of the area from a copy of their own size (see bodyOwner),
  // the area then staying the reader's.
  const size_t whole = wholeFrameBytes(area + position, total - position, _maxBody);
  const uint8_t* cut = area + position;
  _compact.reset();
  if (whole > 0 && whole < _areaCapacity / 4 * 3) {
    try {
      _compact = std::make_shared_for_overwrite<uint8_t[]>(whole);
      std::memcpy(_compact.get(), cut, whole);
      cut = _compact.get();
    } catch (const std::bad_alloc&) {
      _compact.reset();  // cut where they lie, as a full read's are
    }
  }
  for (size_t at = 0; at < whole;) {
    const uint32_t length = getFrameLength(cut + at);
    at += 4;
    // A frame without a body carries no message.
    if (length > 0) frame(std::span<const uint8_t>(cut + at, length));
    at += length;
  }
  _compact.reset();  // its bodies keep it as long as they need it
  position += whole;

  // What is left: the start of a length field, or a length and the start of
  // its body.
  size_t carryFrom = position;
  if (total - position < 4) {
    _carry = total - position;
  } else {
    const uint32_t length = getFrameLength(area + position);
    if (length > _maxBody) {
      // Four bytes must not make the reader reserve gigabytes.
      _refusedLength = length;
      return Result::Oversize;
    }
    position += 4;
    _recvLength = length;  // not 0: a frame of length 0 is whole
    try {
      // Room for the whole body; a reader that cannot tell when its stream
      // pauses keeps no buffer for the next.
      _gathered = _waiting ? _bodies.make(length) : makeFrameBodyBuffer(length);
    } catch (const std::bad_alloc&) {
      // No room for this body: it is refused, its bytes dropped as they
      // come, and the stream goes on behind it.
      _gathered.reset();
    }
    _gatheredSize = total - position;  // less than the body: it is not whole
    if (_gathered) std::memcpy(_gathered.get(), area + position, _gatheredSize);
    carryFrom = total;
  }
  _adapt(count == offered);
  // The start of a length field goes to the front of the area; an area
  // that a handler may have kept is left to it, and a new one takes the
  // carry, as does one of a new size.
  if (_areaHanded || _areaCapacity != _areaSize) {
    _replaceArea(area + carryFrom);
  } else if (_carry > 0) {
    std::memmove(area, area + carryFrom, _carry);
  }
  return Result::Consumed;
}
