#include "link/TQHostLinkFrameReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/wire/FrameIO.h"

TQHostLinkFrameReader::TQHostLinkFrameReader(uint32_t maxBody) : _maxBody(maxBody) {}

TQHostLinkFrameReader::Result TQHostLinkFrameReader::consume(size_t count, const FrameHandler& frame) {
  if (_refusedLength != 0) return Result::Oversize;
  if (count > readCapacity()) {
    // A caller that read past the area has already overwritten memory.
    std::fprintf(stderr, "TQHostLinkFrameReader: %zu bytes consumed, room for %zu; aborting\n", count,
                 readCapacity());
    std::abort();
  }

  const size_t total = _carry + count;
  size_t position = 0;
  _carry = 0;
  while (position < total) {
    const size_t unconsumed = total - position;
    if (_recvLength == 0) {
      if (unconsumed < 4) {
        // The start of a length field: keep it at the front for the next read.
        std::memmove(_area.data(), _area.data() + position, unconsumed);
        _carry = unconsumed;
        position = total;
        continue;
      }
      const uint32_t length = getFrameLength(_area.data() + position);
      position += 4;
      if (length > _maxBody) {
        _refusedLength = length;
        return Result::Oversize;
      }
      if (length == 0) continue;  // a frame without a body carries no message
      if (total - position >= length) {
        // The whole body is in this read: handed over where it lies.
        frame(std::span<const uint8_t>(_area.data() + position, length));
        position += length;
        continue;
      }
      _recvLength = length;
      _recvData.reserve(length);  // room for the whole body: appends never reallocate
    }
    const size_t take = std::min(total - position, size_t{_recvLength} - _recvData.size());
    _recvData.insert(_recvData.end(), _area.data() + position, _area.data() + position + take);
    position += take;
    if (_recvData.size() == _recvLength) {
      frame(std::span<const uint8_t>(_recvData));
      _recvLength = 0;
      std::vector<uint8_t>().swap(_recvData);  // the body's buffer goes with its frame
    }
  }
  return Result::Consumed;
}
