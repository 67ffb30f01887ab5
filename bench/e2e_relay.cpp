// e2e_relay: the relays that the end-to-end benchmark sets beside tqh. It
// sits where tqh sits, between the same endpoints: the parent's two FIFOs
// on one side, the device's sync service (started through the broker's
// protocol, bench/BenchBroker.h) on the other, each way on a thread of its
// own, reading and writing in blocks of 64 KiB.
//
//   e2e_relay --pipe R W --target IDENTIFIER [--decode]
//
// Plain, it copies bytes: no framing, no decoding, no run loops. With
// --decode it is the floor of a relay that looks at every message: it cuts
// the frames out of each block read, decodes each body with our codec,
// encodes it again and writes all the frames of the block with one write.
// It ends with status 0 when the parent closes its FIFO.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchBroker.h"
#include "bench/BenchCodec.h"
#include "bench/BenchProcesses.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "e2e_relay: %s\n", what.c_str());
  std::_Exit(1);
}

// Copies from `in` to `out` until `in` ends or `out` fails.
void copyBytes(int in, int out) {
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    const ssize_t n = benchReadSome(in, buffer.data(), buffer.size());
    if (n <= 0 || !benchWriteAll(out, buffer.data(), static_cast<size_t>(n))) return;
  }
}

// Decodes and encodes again every frame from `in`, writing to `out` what
// each read completed.
void decodeAndForward(int in, int out) {
  std::vector<uint8_t> pending;  // bytes read, not yet part of a whole frame
  std::vector<uint8_t> output;
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    const ssize_t n = benchReadSome(in, block.data(), block.size());
    if (n <= 0) return;
    pending.insert(pending.end(), block.begin(), block.begin() + n);
    size_t at = 0;
    output.clear();
    while (pending.size() - at >= 4) {
      const uint8_t* p = pending.data() + at;
      const uint32_t length = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      if (pending.size() - at - 4 < length) break;
      const BenchDecoded message = benchDecode(std::span<const uint8_t>(p + 4, length));
      const size_t head = output.size();
      output.resize(head + 4);
      if (!benchDecodedOk(message) || !benchEncode(message, output))
        fail("a frame did not decode and encode");
      const auto body = static_cast<uint32_t>(output.size() - head - 4);
      for (int i = 0; i < 4; ++i) output[head + i] = static_cast<uint8_t>(body >> (8 * i));
      at += 4 + length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    if (!output.empty() && !benchWriteAll(out, output.data(), output.size())) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool decode = argc == 7 && std::strcmp(argv[6], "--decode") == 0;
  if ((argc != 6 && !decode) || std::strcmp(argv[1], "--pipe") != 0 ||
      std::strcmp(argv[4], "--target") != 0)
    fail("usage: e2e_relay --pipe R W --target IDENTIFIER [--decode]");
  // The same open order as tqh's parent link: R for reading, then W.
  const int fromParent = open(argv[2], O_RDONLY | O_CLOEXEC);
  const int toParent = fromParent < 0 ? -1 : open(argv[3], O_WRONLY | O_CLOEXEC);
  if (fromParent < 0 || toParent < 0) fail("cannot open the pipes");
  const char* broker = std::getenv("KESTRANE_SOCKET");
  std::string error;
  const int service =
      benchStartSyncService(broker && *broker ? broker : "/run/kestraned.sock", argv[5], error);
  if (service < 0) fail(error);

  const auto relay = decode ? &decodeAndForward : &copyBytes;
  // Device to parent on its own thread; parent to device here. The end of
  // the parent's FIFO ends the process, as it ends tqh.
  std::thread(relay, service, toParent).detach();
  relay(fromParent, service);
  std::_Exit(0);
}
