// Blocking reads and writes of frames on a descriptor: a 4-byte unsigned
// little-endian body length, then that many body bytes. The parent pipes,
// the broker sockets and the service connections all use this framing.
// Thread: every function may be called from any thread; one reader and one
// writer per descriptor at a time (callers serialise concurrent writers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Frames larger than this are refused on every stream: a reader cannot
// follow a stream whose sender announced more, and a sender drops them.
inline constexpr uint32_t kMaxFrameBody = 64u * 1024u * 1024u;

enum class FrameRead {
  Frame,      // `body` holds the frame's bytes (possibly none)
  End,        // end of stream at a frame boundary
  Truncated,  // end of stream inside a frame
  Oversize,   // the announced length is above the bound; nothing was reserved
  Error,      // a read failed; errno tells why
};

// Reads one whole frame into `body` (replacing its contents), retrying
// interrupted and partial reads. Reserves memory only as bytes arrive, in
// steps, so that a lying length cannot reserve more than it delivers.
FrameRead readFrame(int fd, std::vector<uint8_t>& body, uint32_t maxBody = kMaxFrameBody);

// Writes the length and the body as one frame, retrying interrupted and
// partial writes. A peer that has gone away gives false with errno EPIPE,
// never SIGPIPE. A body above kMaxFrameBody gives false with errno EMSGSIZE
// and writes nothing.
bool writeFrame(int fd, std::span<const uint8_t> body);

// Reads exactly `length` bytes, retrying interrupted and partial reads.
// Answers the number of bytes read: less than `length` means end of stream
// or an error (errno set; 0 at end of stream).
size_t readFully(int fd, uint8_t* buffer, size_t length);
// Writes all bytes, retrying; false on failure (errno set, EPIPE for a
// vanished peer, without SIGPIPE).
bool writeFully(int fd, const uint8_t* bytes, size_t length);

// Little-endian length field.
inline void putFrameLength(uint8_t out[4], uint32_t length) {
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 24);
}
inline uint32_t getFrameLength(const uint8_t in[4]) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}
