// Cuts the byte stream of a service connection into frame bodies: a 4-byte
// little-endian body length, then the body. The link's receive thread reads
// straight into the fixed receive area and hands each read to consume(); the
// fuzz target and the tests feed it chunks from memory the same way.
// Owned by one receive loop; used by one thread at a time, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class TQHostLinkFrameReader {
 public:
  // The fixed receive area: no read asks for more than this.
  static constexpr size_t kReceiveAreaSize = 10240;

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
  // Oversize.
  explicit TQHostLinkFrameReader(uint32_t maxBody);

  // Where the next read puts its bytes: just behind the carried-over start
  // of a length field, with room for readCapacity() bytes (the receive area
  // less the carry count).
  uint8_t* readArea() { return _area.get() + _carry; }
  size_t readCapacity() const { return kReceiveAreaSize - _carry; }

  // Takes the `count` bytes that a read left at readArea() and hands every
  // frame that they complete to `frame` before it returns. A body may span
  // any number of reads; frames of length 0 are skipped; 1 to 3 bytes of a
  // split length field are kept for the next read (carryCount()). A body
  // that lies whole in this read is handed over in place; one that spans
  // reads is gathered in one buffer reserved for it when its length arrives.
  // REQUIRES: count <= readCapacity(). After Oversize, every later call
  // answers Oversize and takes nothing.
  Result consume(size_t count, const FrameHandler& frame);

  // During a call of the handler: the buffer that holds the body handed
  // over (the receive area, or the body's own buffer when it spanned
  // reads). A handler that keeps it keeps the body without a copy: the
  // reader never writes to a receive area again once it has handed it out
  // (it takes a new one at the end of that consume()).
  //
  // A read that fills less than three quarters of the area is first copied
  // into a block of its own size, from which its bodies are handed over:
  // a kept body keeps its block alive, and a lone small message per read
  // would otherwise hold a whole area each (10 KiB for 100 bytes).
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
  const uint32_t _maxBody;
  std::shared_ptr<uint8_t[]> _area;  // kReceiveAreaSize bytes
  size_t _carry = 0;
  uint32_t _recvLength = 0;              // 0: no frame in progress
  std::shared_ptr<uint8_t[]> _gathered;  // the body so far; no storage between frames
  size_t _gatheredSize = 0;
  bool _handing = false;           // the gathered body is being handed over
  bool _areaHanded = false;        // bodyOwner() handed out the receive area
  std::vector<uint32_t> _refused;  // see takeRefused
  std::shared_ptr<uint8_t[]>
      _compact;  // this read's bytes, copied out of the area; during consume() only
  uint32_t _refusedLength = 0;
};
