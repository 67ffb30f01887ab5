// Blocking reads and writes of frames on a descriptor: a 4-byte unsigned
// little-endian body length, then that many body bytes. The parent pipes,
// the broker sockets and the service connections all use this framing.
// Thread: every function may be called from any thread; one reader and one
// writer per descriptor at a time (callers serialise concurrent writers).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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

// How a descriptor is written, decided once by whoever keeps it
// (wireKindOf costs one fstat), so that a writer makes no system call per
// write beyond the write itself:
//   Socket  sendmsg with MSG_NOSIGNAL: a vanished peer gives EPIPE, never
//           SIGPIPE, whatever the process's signal settings;
//   Stream  writev (FIFOs, pipes, files). A vanished reader raises SIGPIPE
//           on the writing thread, so the write blocks it for the call and
//           swallows the one raised, unless the process ignores SIGPIPE.
//           That disposition is read once, at the first write to a Stream
//           that could raise it: a process that ignores SIGPIPE by then (tqh
//           does from the start of main) writes without touching its signal
//           mask, and must not give SIGPIPE a handler or its default back
//           afterwards; one that does not ignore it stays guarded.
enum class WireKind : uint8_t { Socket, Stream };
WireKind wireKindOf(int fd);

// Reads one whole frame into `body` (replacing its contents), retrying
// interrupted and partial reads. Reserves memory only as bytes arrive, in
// steps, so that a lying length cannot reserve more than it delivers.
FrameRead readFrame(int fd, std::vector<uint8_t>& body, uint32_t maxBody = kMaxFrameBody);

// Writes the length and the body as one frame, retrying interrupted and
// partial writes. A peer that has gone away gives false with errno EPIPE,
// never SIGPIPE. A body above kMaxFrameBody gives false with errno EMSGSIZE
// and writes nothing. Without a kind, the descriptor's kind is looked up on
// every call (one fstat): writers that keep a descriptor pass its kind.
bool writeFrame(int fd, WireKind kind, std::span<const uint8_t> body);
bool writeFrame(int fd, std::span<const uint8_t> body);

// How a readFully call ended, and how many bytes it read.
struct FullRead {
  enum class End {
    Complete,  // every byte asked for was read
    Stream,    // the stream ended first
    Error,     // a read failed; errno tells why
  };
  End end;
  size_t bytes;  // read before the end: `length` when Complete, less otherwise
};
// Reads exactly `length` bytes, retrying interrupted and partial reads.
FullRead readFully(int fd, uint8_t* buffer, size_t length);
// Writes all bytes, retrying; false on failure (errno set, EPIPE for a
// vanished peer, without SIGPIPE). Without a kind, as writeFrame.
bool writeFully(int fd, WireKind kind, const uint8_t* bytes, size_t length);
bool writeFully(int fd, const uint8_t* bytes, size_t length);
// Writes the `count` parts in order as one stream of bytes, in as few calls
// as the kernel takes (at most IOV_MAX parts a call), retrying interrupted
// and partial writes. The parts are used up: their entries are advanced as
// bytes go out, and each part written whole is left empty (length 0), so
// after a failure the leading empty parts are those that went out whole.
// Empty parts are allowed. False on failure, as writeFully.
bool writeVectorFully(int fd, WireKind kind, iovec* parts, size_t count);

// Writes to a Stream what it takes at once without waiting (for a pipe,
// as much as its free room holds), from the start of `parts`, and answers
// the bytes written: 0 when it takes nothing now, when the process does not
// ignore SIGPIPE (such a write would need the guard), or on any failure,
// which a later blocking write then meets and reports. `fd` is a
// descriptor opened non-blocking (openWithoutWaiting): a pipe refuses a
// per-call "do not wait" flag, so the description itself must not wait.
// Never waits, never raises SIGPIPE.
size_t writeVectorNow(int fd, const iovec* parts, size_t count);

// A second, non-blocking open file description of the FIFO open for
// writing at `fd` (the same pipe, not a copy of the descriptor, so `fd`
// itself keeps blocking for a writer thread), or -1 when the system gives
// none (no /proc, a FIFO whose reader has gone, not a FIFO at all). The
// caller owns and closes it; it is opened close-on-exec.
int openWithoutWaiting(int fd);

// A buffer for one frame body of `size` bytes (> 0), its bytes not
// initialised, shared by whoever keeps the body. A large body (kLargeFrameBody
// and up) is written once, as it arrives, into memory that nobody has
// touched yet: the system must find, fault in and clear each of its pages
// first, which costs more than reading the bytes (16,384 faults of 4 KiB for
// 64 MiB). So a large buffer is aligned to a huge page and asks for huge
// pages, which the system clears and maps 2 MiB at a time (and which the
// next large body finds freshly freed). Memory is taken only as bytes are
// written, so a body whose sender stops early costs what arrived (rounded up
// to a huge page). Throws std::bad_alloc when the memory cannot be had.
inline constexpr size_t kLargeFrameBody = 2u * 1024u * 1024u;
std::shared_ptr<uint8_t[]> makeFrameBodyBuffer(size_t size);

// One reader's buffers for frame bodies, with the buffers of its last two
// large bodies kept when let go, for the next large bodies of about their
// size. Even huge pages must be cleared before they are used, and memory
// freed a while ago may have to come back from the system first (under a
// hypervisor that takes back free memory, fresh memory for a 64 MiB body was
// measured at 3 to over 100 ms), so a stream of large frames goes on in the
// same memory. A reader calls release() once its stream has paused
// (kFrameBodyKeepPatienceMs without a byte), so that an idle process keeps
// none. Thread: make() and release() on the reader's thread; the buffers may
// be let go on any thread, also after the pool has gone.
inline constexpr int kFrameBodyKeepPatienceMs = 1000;
class FrameBodyBuffers {
 public:
  FrameBodyBuffers();
  ~FrameBodyBuffers();  // frees the kept buffers; those in use go when let go
  FrameBodyBuffers(const FrameBodyBuffers&) = delete;
  FrameBodyBuffers& operator=(const FrameBodyBuffers&) = delete;

  // A buffer for one body of `size` bytes (> 0), as makeFrameBodyBuffer
  // makes them; for a large body, a kept buffer when that holds `size`
  // and is at most twice as large (a body must not hold a much larger
  // buffer), else a new one. Throws std::bad_alloc when memory cannot be had.
  std::shared_ptr<uint8_t[]> make(size_t size);
  // Frees the kept buffers, and each large one let go until the next make().
  void release();
  // Whether a large buffer was made since the last release(): one may be
  // kept now, or when it is let go. A reader watches for a pause only then.
  bool keeping() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> _shelf;  // shared with the buffers' deleters
};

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
