// Fuzz target of the device link's receive reassembly: arbitrary bytes from
// the device, handed to TQHostLinkFrameReader in arbitrary read sizes, the
// way the receive thread hands over each read. What it delivers is checked
// against a plain walk of the frames: every complete frame with a body, in
// order, nothing else; a length above the limit stops the stream; and what
// is left over (a split length field, a body in progress) is kept exactly.
//
// Input layout (FuzzedDataProvider): from the end, the body limit, the
// number of read sizes and the read sizes, used in turn; then whether the
// reader's area follows the stream and, for that, 16 answers to its "is
// more waiting?", used in turn; the rest, from the front, is the byte
// stream. fuzz/make_link_corpus.py writes seeds in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/TQHostLinkFrameReader.h"
#include "platform/wire/FrameIO.h"

namespace {

using Bytes = std::vector<uint8_t>;

void fail(const char* what) {
  std::fprintf(stderr, "link_frame_reader_fuzz: %s\n", what);
  std::abort();
}

struct Expected {
  std::vector<Bytes> frames;
  bool oversize = false;
  size_t carry = 0;         // bytes of a length field left at the end
  uint32_t inProgress = 0;  // body length of an unfinished frame
  size_t bodyReceived = 0;  // its bytes so far
};

Expected walk(const Bytes& stream, uint32_t maxBody) {
  Expected e;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 4) {
      e.carry = stream.size() - at;
      break;
    }
    const uint32_t length = getFrameLength(stream.data() + at);
    at += 4;
    if (length > maxBody) {
      e.oversize = true;
      break;
    }
    if (length == 0) continue;
    if (stream.size() - at < length) {
      e.inProgress = length;
      e.bodyReceived = stream.size() - at;
      break;
    }
    e.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t maxBody = input.ConsumeIntegralInRange<uint32_t>(0, 1u << 20);
  std::vector<size_t> reads(input.ConsumeIntegralInRange<size_t>(1, 16));
  for (auto& r : reads)
    r = input.ConsumeIntegralInRange<size_t>(1, TQHostLinkFrameReader::kReceiveAreaSize);
  const bool growing = input.ConsumeBool();
  const uint16_t answers = input.ConsumeIntegral<uint16_t>();
  const Bytes stream = input.ConsumeRemainingBytes<uint8_t>();

  unsigned asked = 0;
  TQHostLinkFrameReader reader =
      growing ? TQHostLinkFrameReader(maxBody, TQHostLinkFrameReader::kLargestReceiveArea,
                                      [&] { return (answers >> (asked++ % 16)) & 1; })
              : TQHostLinkFrameReader(maxBody);
  // A growing reader's reads may be up to its largest area: a read size
  // of the smallest area's means "all it offers".
  const auto readSize = [&](size_t r) {
    return growing && r == TQHostLinkFrameReader::kReceiveAreaSize ? reader.readCapacity() : r;
  };
  std::vector<Bytes> frames;
  const TQHostLinkFrameReader::FrameHandler collect = [&](std::span<const uint8_t> body) {
    if (body.empty()) fail("an empty body was delivered");
    frames.emplace_back(body.begin(), body.end());
  };
  bool oversize = false;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n =
        std::min({readSize(reads[i % reads.size()]), reader.readCapacity(), stream.size() - at});
    std::memcpy(reader.readArea(), stream.data() + at, n);
    at += n;
    if (reader.consume(n, collect) == TQHostLinkFrameReader::Result::Oversize) {
      oversize = true;
      break;
    }
    if (reader.carryCount() > 3) fail("more than 3 bytes carried");
  }

  const Expected expected = walk(stream, maxBody);
  if (frames != expected.frames) fail("delivered frames differ from the walk");
  if (oversize != expected.oversize) fail("oversize verdict differs from the walk");
  if (!oversize) {
    if (reader.carryCount() != expected.carry) fail("carry differs");
    if (reader.recvLength() != expected.inProgress) fail("frame in progress differs");
    if (reader.bodyReceived() != expected.bodyReceived) fail("body so far differs");
  }
  return 0;
}
