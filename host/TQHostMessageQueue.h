// The host's queue of messages from the parent that wait for a device link,
// kept in their encoded form: each message costs its frame's bytes, a
// length and the host's number for it (TQMessage::hostId), laid end to end in large chunks of
// memory mapped for the queue alone, which go back to the system as soon as a drain has handed
// their messages out. Nothing is decoded to hold a message; a drain hands out the bytes, and the
// message made of them reads its fields only when asked. Owned by the host controller; main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class TQMessage;

class TQHostMessageQueue {
 public:
  // The size of a chunk; a message larger than a chunk gets one of its own.
  static constexpr size_t kChunkBytes = 1u << 20;

  TQHostMessageQueue() = default;
  ~TQHostMessageQueue();
  TQHostMessageQueue(const TQHostMessageQueue&) = delete;
  TQHostMessageQueue& operator=(const TQHostMessageQueue&) = delete;

  // Appends `message` in its byte form (its body when it has one, else its
  // encoding), with its number; the message handed out for it carries the
  // number again. A null message, or one that cannot be encoded, is held as
  // no bytes, and handed out as a null message: the link sends it as an
  // empty frame, as it would have sent it directly. Throws std::bad_alloc,
  // appending nothing, when no memory can be mapped for it, as any
  // allocation of the process would.
  void push(const std::shared_ptr<TQMessage>& message);

  // Puts `messages` before every message held, in their order (messages
  // handed back by a link, older than anything queued). Copies what is
  // held once; for rare events. Throws std::bad_alloc as push does, the
  // queue then as it was.
  void prepend(const std::vector<std::shared_ptr<TQMessage>>& messages);
  void swap(TQHostMessageQueue& other) noexcept;

  size_t count() const { return _count; }
  bool empty() const { return _count == 0; }
  // The bytes of the messages held (their bodies, without the lengths).
  size_t bytes() const { return _bytes; }

  // Takes messages out, oldest first, and hands each to `each`, until the
  // queue is empty or `each` answers false (the message it was given is
  // out all the same). Each chunk is unmapped once its messages are out.
  // REQUIRES: `each` pushes nothing.
  void takeWhile(const std::function<bool(std::shared_ptr<TQMessage>)>& each);
  // Every message, oldest first, without removing any (for tests and views).
  std::vector<std::shared_ptr<TQMessage>> messages() const;

 private:
  struct Chunk {
    uint8_t* base = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };
  // Calls `each` with every message's bytes and number in `chunk` from
  // `from` on; stops after a call that answers false. Answers where it stopped.
  static size_t _visit(const Chunk& chunk, size_t from,
                       const std::function<bool(std::span<const uint8_t>, uint64_t)>& each);
  // The message of an entry, carrying its number; null for no bytes.
  static std::shared_ptr<TQMessage> _messageOf(std::span<const uint8_t> bytes, uint64_t id);
  static void _release(Chunk& chunk);
  // Room for `size` more bytes at the end of the last chunk; throws std::bad_alloc.
  uint8_t* _reserve(size_t size);

  std::deque<Chunk> _chunks;
  size_t _front = 0;              // where the oldest message starts in the first chunk
  std::vector<uint8_t> _scratch;  // the encoding of a message without a body
  size_t _count = 0;
  size_t _bytes = 0;
};
