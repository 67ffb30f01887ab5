// Cuts the byte stream of a service connection into frame bodies: a 4-byte
// little-endian body length, then the body. The link's receive thread reads
// straight into the receive area (or into the buffer of a large body) and
// hands each read to consume(); the fuzz target and the tests feed it chunks
// from memory the same way.
// Owned by one receive loop; used by one thread at a time, no lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/wire/FrameIO.h"

class TQHostLinkFrameReader {
 public:
  // The receive area: its smallest size (where every reader starts, and
  // where one that cannot tell what is waiting stays), and the largest that
  // the link's grows to.
  static constexpr size_t kReceiveAreaSize = 10240;
  static constexpr size_t kLargestReceiveArea = 256u * 1024u;

  enum class Result {
    Consumed,  // every byte of the read was taken; go on reading
    Oversize,  // a length field announced more than the body limit: the
               // stream can no longer be followed, nothing was reserved
  };

  // Called once for every complete frame with a body of at least one byte,
  // in frame order. The span lives until the handler returns, or for as
  // long as the handler keeps bodyOwner().
  using FrameHandler = std::function<void(std::span<const uint8_t> body)>;

  // `maxBody`: the largest body length that is reserved; a longer one is
  // Oversize. This reader keeps its area of kReceiveAreaSize bytes.
  explicit TQHostLinkFrameReader(uint32_t maxBody);
  // A reader whose area follows the stream, between kReceiveAreaSize (where
  // it starts) and `largestArea`: `waiting` answers whether the connection
  // holds more to read right now (it must not wait). After a read that
  // filled what it asked for, more waiting doubles the area; after any read
  // while the area is larger than its smallest, nothing waiting takes it
  // back to kReceiveAreaSize (the stream has paused: an idle link holds no
  // large area). `waiting` is asked only then, on the reading thread.
  TQHostLinkFrameReader(uint32_t maxBody, size_t largestArea, std::function<bool()> waiting);

  // Where the next read puts its bytes, and how many it may put there: into
  // the buffer of the body in progress while at least the area's size of it
  // is still to come (the body is read straight into the one buffer that
  // holds it, no copy), up to the largest area; else into the receive area,
  // just behind the carried-over start of a length field, up to the rest of
  // the area.
  uint8_t* readArea() {
    return _readsIntoBody() ? _gathered.get() + _gatheredSize : _area.get() + _carry;
  }
  size_t readCapacity() const {
    return _readsIntoBody() ? std::min(size_t{_recvLength} - _gatheredSize, _largestArea)
                            : _areaCapacity - _carry;
  }

  // Takes the `count` bytes that a read left at readArea() and hands every
  // frame that they complete to `frame` before it returns. A body may span
  // any number of reads; frames of length 0 are skipped; 1 to 3 bytes of a
  // split length field are kept for the next read (carryCount()). A body
  // that lies whole in this read is handed over in place; one that spans
  // reads is gathered in one buffer reserved for it when its length arrives
  // (makeFrameBodyBuffer: in huge pages from 2 MiB up).
  // REQUIRES: count <= readCapacity(). After Oversize, every later call
  // answers Oversize and takes nothing.
  Result consume(size_t count, const FrameHandler& frame);

  // The receive area's size now.
  size_t areaSize() const { return _areaSize; }
  // The buffers of bodies that span reads (FrameBodyBuffers): whether one
  // may be kept for the next large body (only by a reader that can tell
  // what is waiting), and giving it back, for a stream that has paused.
  bool keepingBodies() const { return _bodies.keeping(); }
  void releaseBodies() { _bodies.release(); }

  // During a call of the handler: the buffer that holds the body handed
  // over (the receive area, or the body's own buffer when it spanned
  // reads). A handler that keeps it keeps the body without a copy: the
  // reader never writes to a receive area again once it has handed it out
  // (it takes a new one at the end of that consume()).
  //
  // The whole frames of a read that fill less than three quarters of the
  // area are first copied into a block of their own size, from which their
  // bodies are handed over: a kept body keeps its block alive, and a lone
  // small message per read would otherwise hold a whole area each (10 KiB
  // or more for 100 bytes).
  std::shared_ptr<const void> bodyOwner() {
    if (_handing) return _gathered;
    if (_compact) return _compact;
    _areaHanded = true;
    return _area;
  }

  // Bytes of a length field kept at the start of the area: 0 to 3.
  size_t carryCount() const { return _carry; }
  // The body length of the frame in progress; 0 when none is.
  uint32_t recvLength() const { return _recvLength; }
  // Body bytes of that frame received so far.
  size_t bodyReceived() const { return _gatheredSize; }
  // The body lengths of the frames that could not be held (no memory for
  // their bodies) since the last call: refused, not handed over, the
  // stream followed behind them.
  std::vector<uint32_t> takeRefused() { return std::exchange(_refused, {}); }
  // The length that made consume() answer Oversize; 0 before.
  uint32_t refusedLength() const { return _refusedLength; }

 private:
  // Whether the next read goes into the body in progress (see readArea).
  bool _readsIntoBody() const {
    return _recvLength != 0 && _gathered && size_t{_recvLength} - _gatheredSize >= _areaSize;
  }
  void _handGathered(const FrameHandler& frame);
  // The area's size after a read that filled what it was offered, or not.
  void _adapt(bool filled);
  // A new area of _areaSize bytes that starts with the `_carry` bytes at
  // `carry` (which may lie in the old area).
  void _replaceArea(const uint8_t* carry);

  const uint32_t _maxBody;
  const size_t _largestArea;
  const std::function<bool()> _waiting;  // empty: the area keeps its size
  FrameBodyBuffers _bodies;
  size_t _areaSize = kReceiveAreaSize;  // what the area is (or is made anew) at the next read
  std::shared_ptr<uint8_t[]> _area;     // _areaCapacity bytes
  size_t _areaCapacity = 0;
  size_t _carry = 0;
  uint32_t _recvLength = 0;              // 0: no frame in progress
  std::shared_ptr<uint8_t[]> _gathered;  // the body so far; no storage between frames
  size_t _gatheredSize = 0;
  bool _handing = false;           // the gathered body is being handed over
  bool _areaHanded = false;        // bodyOwner() handed out the receive area
  std::vector<uint32_t> _refused;  // see takeRefused
  std::shared_ptr<uint8_t[]>
      _compact;  // this read's whole frames, copied out of the area; during consume() only
  uint32_t _refusedLength = 0;
};
