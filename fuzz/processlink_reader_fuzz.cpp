// Fuzz target of the parent link's reader: the input is the byte stream
// that a parent writes to the child's read pipe. The bytes go through a
// memory file into the same reading code that TQProcessLinkRunChild runs,
// and what it delivers is checked against a plain walk of the frames:
// every frame whose body decodes to a dictionary is delivered, in order,
// and nothing else; the stream's end decides the result.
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

int32_t collect(const Plist& message, void* context) {
  if (!message || !message->is(PlistType::Dictionary)) {
    std::fprintf(stderr, "the reader delivered something that is not a dictionary\n");
    std::abort();
  }
  static_cast<Delivered*>(context)->messages.push_back(message);
  return 0;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("parent-stream", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && !writeFully(fd, data, size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  Delivered delivered;
  const int result = processLinkReadFrames(fd, collect, &delivered);
  close(fd);

  std::vector<Plist> expected;
  const int expectedResult = expectedRun(data, size, expected);
  if (result != expectedResult || delivered.messages.size() != expected.size()) {
    std::fprintf(stderr, "reader answered %d with %zu messages; expected %d with %zu\n", result,
                 delivered.messages.size(), expectedResult, expected.size());
    std::abort();
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!plistEqual(delivered.messages[i], expected[i])) {
      std::fprintf(stderr, "message %zu differs from its frame\n", i);
      std::abort();
    }
  }
  return 0;
}
