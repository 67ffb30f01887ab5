#include "host/TQHostMessageQueue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "message/TQMessage.h"

namespace {

// Each entry: its length, the message's number, then its bytes.
constexpr size_t kLengthBytes = sizeof(uint32_t);
constexpr size_t kIdBytes = sizeof(uint64_t);
constexpr size_t kEntryHead = kLengthBytes + kIdBytes;

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
size_t pageRounded(size_t size) {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return (size + page - 1) / page * page;
}

}  // namespace

TQHostMessageQueue::~TQHostMessageQueue() {
  for (Chunk& chunk : _chunks) _release(chunk);
}

void TQHostMessageQueue::_release(Chunk& chunk) {
  if (chunk.base) munmap(chunk.base, chunk.capacity);
  chunk = {};
}

// Returns room for one unbroken record but does not advance used; push does that after copying. A
// record that doesn't fit opens a new chunk, and the old chunk's tail stays unused.
uint8_t* TQHostMessageQueue::_reserve(size_t size) {
  if (!_chunks.empty() && _chunks.back().capacity - _chunks.back().used >= size)
    return _chunks.back().base + _chunks.back().used;
  const size_t capacity = pageRounded(size > kChunkBytes ? size : kChunkBytes);
  void* base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  _chunks.push_back({static_cast<uint8_t*>(base), capacity, 0});
  return _chunks.back().base;
}

void TQHostMessageQueue::push(const std::shared_ptr<TQMessage>& message) {
  std::span<const uint8_t> bytes;
  if (message && message->body()) {
    bytes = message->body().bytes();
  } else if (message) {
    _scratch.clear();
    if (!message->appendData(_scratch)) _scratch.clear();
    bytes = _scratch;
  }
  uint8_t* at = _reserve(kEntryHead + bytes.size());
  const auto length = static_cast<uint32_t>(bytes.size());
  const uint64_t id = message ? message->hostId() : 0;
  std::memcpy(at, &length, kLengthBytes);
  std::memcpy(at + kLengthBytes, &id, kIdBytes);
  if (!bytes.empty()) std::memcpy(at + kEntryHead, bytes.data(), bytes.size());
  _chunks.back().used += kEntryHead + bytes.size();
  ++_count;
  _bytes += bytes.size();
  // A large message's encoding is not kept between pushes.
  if (_scratch.capacity() > kChunkBytes) std::vector<uint8_t>().swap(_scratch);
}

void TQHostMessageQueue::prepend(const std::vector<std::shared_ptr<TQMessage>>& messages) {
  if (messages.empty()) return;
  TQHostMessageQueue joined;
  for (const auto& message : messages) joined.push(message);
  for (size_t i = 0; i < _chunks.size(); ++i) {
    _visit(_chunks[i], i == 0 ? _front : 0, [&joined](std::span<const uint8_t> bytes, uint64_t id) {
      joined.push(_messageOf(bytes, id));
      return true;
    });
  }
  swap(joined);
}

void TQHostMessageQueue::swap(TQHostMessageQueue& other) noexcept {
  std::swap(_chunks, other._chunks);
  std::swap(_front, other._front);
  std::swap(_scratch, other._scratch);
  std::swap(_count, other._count);
  std::swap(_bytes, other._bytes);
}

size_t TQHostMessageQueue::_visit(
    const Chunk& chunk, size_t from,
    const std::function<bool(std::span<const uint8_t>, uint64_t)>& each) {
  size_t at = from;
  while (at < chunk.used) {
    uint32_t length = 0;
    uint64_t id = 0;
    std::memcpy(&length, chunk.base + at, kLengthBytes);
    std::memcpy(&id, chunk.base + at + kLengthBytes, kIdBytes);
    const std::span<const uint8_t> bytes(chunk.base + at + kEntryHead, length);
    at += kEntryHead + length;
    if (!each(bytes, id)) break;
  }
  return at;
}

std::shared_ptr<TQMessage> TQHostMessageQueue::_messageOf(std::span<const uint8_t> bytes,
                                                          uint64_t id) {
  if (bytes.empty()) return nullptr;
  std::shared_ptr<TQMessage> message = TQMessage::messageWithBody(TQMessageBody::copyOf(bytes));
  message->setHostId(id);
  return message;
}

void TQHostMessageQueue::takeWhile(const std::function<bool(std::shared_ptr<TQMessage>)>& each) {
  bool goOn = true;
  while (goOn && !_chunks.empty()) {
    Chunk& chunk = _chunks.front();
    _front = _visit(chunk, _front, [&](std::span<const uint8_t> bytes, uint64_t id) {
      --_count;
      _bytes -= bytes.size();
      goOn = each(_messageOf(bytes, id));
      return goOn;
    });
    if (_front < chunk.used) break;
    _release(chunk);
    _chunks.pop_front();
    _front = 0;
  }
}

std::vector<std::shared_ptr<TQMessage>> TQHostMessageQueue::messages() const {
  std::vector<std::shared_ptr<TQMessage>> out;
  out.reserve(_count);
  for (size_t i = 0; i < _chunks.size(); ++i) {
    _visit(_chunks[i], i == 0 ? _front : 0, [&out](std::span<const uint8_t> bytes, uint64_t id) {
      out.push_back(_messageOf(bytes, id));
      return true;
    });
  }
  return out;
}
