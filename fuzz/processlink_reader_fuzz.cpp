// Fuzz target of the parent link's reader: the input is the byte stream
// that a parent writes to the child's read pipe. The bytes go through a
// memory file into the same reading code that TQProcessLinkRunChild runs,
// once in the reader's own blocks and once in small blocks whose size the
// input's length picks (so that frames are cut across reads and the buffer
// grows and shrinks), and what it delivers is checked against a plain walk
// of the frames: every frame whose body decodes to a dictionary is
// delivered, in order, and nothing else; no batch is empty; the stream's end
// decides the result.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/ProcessLinkReader.h"
#include "platform/wire/FrameIO.h"

namespace {

struct Delivered {
  std::vector<Plist> messages;
};

void collect(std::vector<Plist>& batch, void* context) {
  if (batch.empty()) {
    std::fprintf(stderr, "the reader delivered an empty batch\n");
    std::abort();
  }
  for (Plist& message : batch) {
    if (!message || !message->is(PlistType::Dictionary)) {
      std::fprintf(stderr, "the reader delivered something that is not a dictionary\n");
      std::abort();
    }
    static_cast<Delivered*>(context)->messages.push_back(std::move(message));
  }
}

// What the reader must do with `bytes`, worked out frame by frame.
int expectedRun(const uint8_t* bytes, size_t size, std::vector<Plist>& messages) {
  size_t at = 0;
  for (;;) {
    if (at == size) return kTQProcessLinkEnded;
    if (size - at < 4) return kTQProcessLinkBroken;
    const uint32_t length = getFrameLength(bytes + at);
    if (length > kMaxFrameBody || size - at - 4 < length) return kTQProcessLinkBroken;
    if (length > 0) {
      Plist value = readBinaryPlist(std::span<const uint8_t>(bytes + at + 4, length));
      if (value && value->is(PlistType::Dictionary)) messages.push_back(std::move(value));
    }
    at += 4 + size_t{length};
  }
}

// Runs the reader on `data` in blocks of `block` bytes and checks what it did.
void checkReader(const uint8_t* data, size_t size, size_t block, int expectedResult,
                 const std::vector<Plist>& expected) {
  const int fd = memfd_create("parent-stream", MFD_CLOEXEC);
  if (fd < 0) return;
  if (size > 0 && !writeFully(fd, data, size)) {
    close(fd);
    return;
  }
  lseek(fd, 0, SEEK_SET);
  Delivered delivered;
  const int result = processLinkReadFrames(fd, collect, &delivered, nullptr, block);
  close(fd);
  if (result != expectedResult || delivered.messages.size() != expected.size()) {
    std::fprintf(stderr,
                 "reader (blocks of %zu) answered %d with %zu messages; expected %d with %zu\n",
                 block, result, delivered.messages.size(), expectedResult, expected.size());
    std::abort();
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!plistEqual(delivered.messages[i], expected[i])) {
      std::fprintf(stderr, "message %zu differs from its frame (blocks of %zu)\n", i, block);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Plist> expected;
  const int expectedResult = expectedRun(data, size, expected);
  checkReader(data, size, kProcessLinkReadBlock, expectedResult, expected);
  checkReader(data, size, 1 + size % 61, expectedResult, expected);
  return 0;
}
