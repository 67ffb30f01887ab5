#include "link/TQHostLinkFrameReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/wire/FrameIO.h"

TQHostLinkFrameReader::TQHostLinkFrameReader(uint32_t maxBody)
    : _maxBody(maxBody), _area(std::make_shared_for_overwrite<uint8_t[]>(kReceiveAreaSize)) {}

TQHostLinkFrameReader::Result TQHostLinkFrameReader::consume(size_t count,
                                                             const FrameHandler& frame) {
  if (_refusedLength != 0) return Result::Oversize;
  if (count > readCapacity()) {
    // A caller that read past the area has already overwritten memory.
    std::fprintf(stderr, "TQHostLinkFrameReader: %zu bytes consumed, room for %zu; aborting\n",
                 count, readCapacity());
    std::abort();
  }

  const size_t total = _carry + count;
  // A read that fills little of the area is cut from a copy of its own
  // size (see bodyOwner); the area then stays the reader's.
  _compact.reset();
  uint8_t* base = _area.get();
  if (total < kReceiveAreaSize / 4 * 3) {
    try {
      _compact = std::make_shared_for_overwrite<uint8_t[]>(total);
      std::memcpy(_compact.get(), _area.get(), total);
      base = _compact.get();
    } catch (const std::bad_alloc&) {
      _compact.reset();  // cut where it lies, as a full read is
    }
  }
  size_t position = 0;
  _carry = 0;
  size_t carryFrom = 0;
  while (position < total) {
    const size_t unconsumed = total - position;
    if (_recvLength == 0) {
      if (unconsumed < 4) {
        // The start of a length field: kept for the next read, below.
        carryFrom = position;
        _carry = unconsumed;
        position = total;
        continue;
      }
      const uint32_t length = getFrameLength(base + position);
      position += 4;
      if (length > _maxBody) {
        _refusedLength = length;
        return Result::Oversize;
      }
      if (length == 0) continue;  // a frame without a body carries no message
      if (total - position >= length) {
        // The whole body is in this read: handed over where it lies.
        frame(std::span<const uint8_t>(base + position, length));
        position += length;
        continue;
      }
      _recvLength = length;
      _gatheredSize = 0;
      try {
        _gathered = std::make_shared_for_overwrite<uint8_t[]>(length);  // room for the whole body
      } catch (const std::bad_alloc&) {
        // No room for this body: it is refused, its bytes dropped as they
        // come, and the stream goes on behind it.
        _gathered.reset();
      }
    }
    const size_t take = std::min(total - position, size_t{_recvLength} - _gatheredSize);
    if (_gathered) std::memcpy(_gathered.get() + _gatheredSize, base + position, take);
    _gatheredSize += take;
    position += take;
    if (_gatheredSize == _recvLength && !_gathered) {
      _refused.push_back(_recvLength);
      _recvLength = 0;
      _gatheredSize = 0;
    } else if (_gatheredSize == _recvLength) {
      _handing = true;
      frame(std::span<const uint8_t>(_gathered.get(), _gatheredSize));
      _handing = false;
      _recvLength = 0;
      _gathered.reset();  // the body's buffer goes with its frame
      _gatheredSize = 0;
    }
  }
  // The start of a length field goes to the front of the area; an area
  // that a handler may have kept is left to it, and a new one takes the
  // carry.
  if (_areaHanded) {
    std::shared_ptr<uint8_t[]> fresh = std::make_shared_for_overwrite<uint8_t[]>(kReceiveAreaSize);
    std::memcpy(fresh.get(), base + carryFrom, _carry);
    _area = std::move(fresh);
    _areaHanded = false;
  } else if (_carry > 0) {
    std::memmove(_area.get(), base + carryFrom, _carry);
  }
  _compact.reset();  // its bodies keep it as long as they need it
  return Result::Consumed;
}
