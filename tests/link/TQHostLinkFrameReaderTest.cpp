// The receive reassembly on its own, fed from memory: splits at every byte of
// the length field and the body, many frames in one read, frames of length
// 0, bodies longer than the receive area, the carry of a split length field,
// announced lengths above the limit, and random frames through random
// chunkings.
#include "link/TQHostLinkFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "platform/wire/FrameIO.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameOf(const Bytes& body) {
  // Sized once and filled in place: g++ 12 at -O3 misreads an insert
  // behind the 4-byte header as a write past it (-Warray-bounds).
  Bytes out(4 + body.size());
  putFrameLength(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Bytes bodyOf(size_t size, uint8_t seed) {
  Bytes body(size);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(seed + i * 31);
  return body;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drives a reader the way the receive thread does: each chunk is one read,
// copied into the read area (a chunk above the room left is cut, and the
// rest goes into the next read, as a socket would deliver it).
struct Feeder {
  TQHostLinkFrameReader reader{kMaxFrameBody};
  std::vector<Bytes> frames;
  std::vector<size_t> capacities;  // what each read asked for
  std::vector<size_t> framesAfterRead;

  TQHostLinkFrameReader::Result read(const uint8_t* bytes, size_t size) {
    TQHostLinkFrameReader::Result result = TQHostLinkFrameReader::Result::Consumed;
    size_t at = 0;
    while (at < size) {
      capacities.push_back(reader.readCapacity());
      const size_t n = std::min(size - at, reader.readCapacity());
      std::memcpy(reader.readArea(), bytes + at, n);
      result = reader.consume(n, [this](std::span<const uint8_t> body) {
        frames.emplace_back(body.begin(), body.end());
      });
      framesAfterRead.push_back(frames.size());
      at += n;
      if (result != TQHostLinkFrameReader::Result::Consumed) break;
    }
    return result;
  }
  TQHostLinkFrameReader::Result read(const Bytes& bytes) {
    return read(bytes.data(), bytes.size());
  }
};

TEST(FrameReader, ManyFramesInOneReadArriveInOrderBeforeTheNextRead) {
  const Bytes a = bodyOf(10, 1), b = bodyOf(1, 2), c = bodyOf(300, 3);
  Feeder f;
  ASSERT_EQ(f.read(concat({frameOf(a), frameOf(b), frameOf(c)})),
            TQHostLinkFrameReader::Result::Consumed);
  EXPECT_EQ(f.frames, (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(f.framesAfterRead, std::vector<size_t>{3});
  EXPECT_EQ(f.reader.carryCount(), 0u);
  EXPECT_EQ(f.reader.recvLength(), 0u);
}

TEST(FrameReader, EverySplitPointOfTwoFramesGivesTheSameFrames) {
  // Every boundary of the first frame's length field and body, and of the
  // second's: each frame arrives once, after the read that completes it.
  const Bytes a = bodyOf(7, 5), b = bodyOf(5, 9);
  const Bytes stream = concat({frameOf(a), frameOf(b)});
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    Feeder f;
    ASSERT_EQ(f.read(stream.data(), split), TQHostLinkFrameReader::Result::Consumed);
    const size_t firstEnd = 4 + a.size();
    EXPECT_EQ(f.frames.size(), split >= stream.size() ? 2u : split >= firstEnd ? 1u : 0u);
    // 1 to 3 bytes of a length field are carried, no more.
    const size_t intoField = split < firstEnd ? split : split - firstEnd;
    const bool inField = split < 4 || (split >= firstEnd && split < firstEnd + 4);
    EXPECT_EQ(f.reader.carryCount(), inField ? intoField : 0u);
    if (split > 0 && split < stream.size()) {
      EXPECT_EQ(f.reader.readCapacity(),
                TQHostLinkFrameReader::kReceiveAreaSize - f.reader.carryCount());
    }
    ASSERT_EQ(f.read(stream.data() + split, stream.size() - split),
              TQHostLinkFrameReader::Result::Consumed);
    EXPECT_EQ(f.frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(f.reader.carryCount(), 0u);
    EXPECT_EQ(f.reader.recvLength(), 0u);
  }
}

TEST(FrameReader, OneByteReadsRebuildEveryFrame) {
  const Bytes a = bodyOf(3, 1), b = bodyOf(20, 2);
  const Bytes stream = concat({frameOf(a), frameOf({}), frameOf(b)});
  Feeder f;
  for (uint8_t byte : stream) ASSERT_EQ(f.read(&byte, 1), TQHostLinkFrameReader::Result::Consumed);
  EXPECT_EQ(f.frames, (std::vector<Bytes>{a, b}));
  // While a length field is being gathered, each read asks for the area less
  // the bytes kept.
  EXPECT_EQ(f.capacities[0], TQHostLinkFrameReader::kReceiveAreaSize);
  EXPECT_EQ(f.capacities[1], TQHostLinkFrameReader::kReceiveAreaSize - 1);
  EXPECT_EQ(f.capacities[2], TQHostLinkFrameReader::kReceiveAreaSize - 2);
  EXPECT_EQ(f.capacities[3], TQHostLinkFrameReader::kReceiveAreaSize - 3);
  EXPECT_EQ(f.capacities[4], TQHostLinkFrameReader::kReceiveAreaSize);  // into the body
}

TEST(FrameReader, ReadEndingRightAfterALengthFieldLeavesAnEmptyBodyInProgress) {
  const Bytes body = bodyOf(9, 4);
  const Bytes frame = frameOf(body);
  Feeder f;
  f.read(frame.data(), 4);
  EXPECT_EQ(f.reader.recvLength(), 9u);
  EXPECT_EQ(f.reader.bodyReceived(), 0u);
  EXPECT_EQ(f.reader.carryCount(), 0u);
  EXPECT_TRUE(f.frames.empty());
  f.read(frame.data() + 4, frame.size() - 4);
  EXPECT_EQ(f.frames, std::vector<Bytes>{body});
}

TEST(FrameReader, ZeroLengthFramesAreSkippedWhereverTheyStand) {
  const Bytes a = bodyOf(4, 7);
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> frames;
  };
  const Case cases[] = {
      {"only empty frames", concat({frameOf({}), frameOf({}), frameOf({})}), {}},
      {"empty first", concat({frameOf({}), frameOf(a)}), {a}},
      {"empty between", concat({frameOf(a), frameOf({}), frameOf(a)}), {a, a}},
      {"empty last", concat({frameOf(a), frameOf({})}), {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Feeder f;
    f.read(c.stream);
    EXPECT_EQ(f.frames, c.frames);
    EXPECT_EQ(f.reader.recvLength(), 0u);
    EXPECT_EQ(f.reader.carryCount(), 0u);
  }
}

TEST(FrameReader, BodyLongerThanTheReceiveAreaArrivesOnceAfterItsLastRead) {
  const Bytes big = bodyOf(3 * TQHostLinkFrameReader::kReceiveAreaSize + 17, 3);
  const Bytes small = bodyOf(2, 8);
  Feeder f;
  f.read(concat({frameOf(big), frameOf(small)}));
  EXPECT_EQ(f.frames, (std::vector<Bytes>{big, small}));
  // Four full reads and a last one; the big body completes in the fourth read.
  ASSERT_EQ(f.framesAfterRead.size(), 4u);
  EXPECT_EQ(f.framesAfterRead, (std::vector<size_t>{0, 0, 0, 2}));
}

TEST(FrameReader, AnnouncedLengthAboveTheLimitIsRefusedWithoutReserving) {
  struct Case {
    uint32_t length;
    bool refused;
  };
  const Case cases[] = {{kMaxFrameBody, false}, {kMaxFrameBody + 1, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes before = bodyOf(5, 1);
    Bytes stream = frameOf(before);
    uint8_t field[4];
    putFrameLength(field, c.length);
    stream.insert(stream.end(), field, field + 4);
    stream.push_back(0xAB);
    Feeder f;
    const auto result = f.read(stream);
    EXPECT_EQ(f.frames, std::vector<Bytes>{before}) << "the frame before is delivered first";
    if (c.refused) {
      EXPECT_EQ(result, TQHostLinkFrameReader::Result::Oversize);
      EXPECT_EQ(f.reader.refusedLength(), c.length);
      EXPECT_EQ(f.reader.recvLength(), 0u);
      // The stream cannot be followed any more: nothing later is taken.
      Bytes more = frameOf(before);
      EXPECT_EQ(f.read(more), TQHostLinkFrameReader::Result::Oversize);
      EXPECT_EQ(f.frames.size(), 1u);
    } else {
      EXPECT_EQ(result, TQHostLinkFrameReader::Result::Consumed);
      EXPECT_EQ(f.reader.recvLength(), c.length);
      EXPECT_EQ(f.reader.bodyReceived(), 1u);
    }
  }
}

// Random frame sequences (empty ones, small ones, ones longer than the
// receive area) through random chunkings: exactly the frames sent arrive, in
// order, and nothing is left in progress at the end.
TEST(FrameReader, RandomFramesThroughRandomChunkingsArriveExactly) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<Bytes> sent;
    Bytes stream;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      size_t size = kind == 0  ? 0
                    : kind < 7 ? std::uniform_int_distribution<size_t>(1, 40)(random)
                               : std::uniform_int_distribution<size_t>(1, 25000)(random);
      Bytes body = bodyOf(size, static_cast<uint8_t>(random()));
      if (size > 0) sent.push_back(body);
      const Bytes frame = frameOf(body);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Feeder f;
    size_t at = 0;
    while (at < stream.size()) {
      const int pick = std::uniform_int_distribution<int>(0, 3)(random);
      const size_t chunk = pick == 0 ? std::uniform_int_distribution<size_t>(1, 5)(random)
                                     : std::uniform_int_distribution<size_t>(1, 12000)(random);
      const size_t n = std::min(chunk, stream.size() - at);
      ASSERT_EQ(f.read(stream.data() + at, n), TQHostLinkFrameReader::Result::Consumed);
      at += n;
    }
    EXPECT_EQ(f.frames, sent);
    EXPECT_EQ(f.reader.recvLength(), 0u);
    EXPECT_EQ(f.reader.carryCount(), 0u);
  }
}

// A reader whose area follows the stream, fed the way the link's receive
// thread feeds it: every read takes as much as it is offered, and the
// connection answers `moreWaiting` when asked.
struct GrowingFeeder {
  bool moreWaiting = true;
  size_t asked = 0;  // how often the reader asked what is waiting
  TQHostLinkFrameReader reader{kMaxFrameBody, TQHostLinkFrameReader::kLargestReceiveArea, [this] {
                                 ++asked;
                                 return moreWaiting;
                               }};
  struct Handed {
    Bytes body;
    const void* at;      // where the body lay
    const void* holder;  // the start of the buffer that holds it
  };
  std::vector<Handed> frames;
  std::vector<size_t> capacities;
  std::vector<const uint8_t*> areas;  // where each read went

  // One read of up to what the reader offers from `bytes`.
  size_t readOnce(const uint8_t* bytes, size_t size) {
    capacities.push_back(reader.readCapacity());
    areas.push_back(reader.readArea());
    const size_t n = std::min(size, reader.readCapacity());
    std::memcpy(reader.readArea(), bytes, n);
    EXPECT_EQ(reader.consume(n,
                             [this](std::span<const uint8_t> body) {
                               frames.push_back({Bytes(body.begin(), body.end()), body.data(),
                                                 reader.bodyOwner().get()});
                             }),
              TQHostLinkFrameReader::Result::Consumed);
    return n;
  }
  void readAll(const Bytes& stream) {
    for (size_t at = 0; at < stream.size();) at += readOnce(stream.data() + at, stream.size() - at);
  }
  std::vector<Bytes> bodies() const {
    std::vector<Bytes> out;
    for (const Handed& h : frames) out.push_back(h.body);
    return out;
  }
};

Bytes framesOfSmallBodies(size_t count, std::vector<Bytes>& bodies) {
  Bytes stream;
  for (size_t i = 0; i < count; ++i) {
    bodies.push_back(bodyOf(60 + i % 50, static_cast<uint8_t>(i)));
    const Bytes frame = frameOf(bodies.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// While reads fill what they ask for and more is waiting, the area doubles
// up to its largest; once nothing is waiting after a read it is back at its
// smallest at once; the frames arrive exactly, whatever the area's size.
TEST(FrameReader, TheAreaGrowsWhileMoreIsWaitingAndShrinksWhenTheStreamPauses) {
  std::vector<Bytes> sent;
  const Bytes stream = framesOfSmallBodies(30000, sent);  // about 3 MiB
  GrowingFeeder f;
  size_t at = 0;
  for (int i = 0; i < 9; ++i) at += f.readOnce(stream.data() + at, stream.size() - at);
  const size_t small = TQHostLinkFrameReader::kReceiveAreaSize;
  const size_t large = TQHostLinkFrameReader::kLargestReceiveArea;
  // Each read asks for the area less the carry (0 to 3 bytes).
  const size_t expected[] = {small,      2 * small, 4 * small, 8 * small,
                             16 * small, large,     large,     large};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_LE(f.capacities[i], expected[i]) << i;
    EXPECT_GE(f.capacities[i] + 3, expected[i]) << i;
  }
  EXPECT_EQ(f.reader.areaSize(), large);
  // A read that leaves nothing waiting: back to the smallest.
  f.moreWaiting = false;
  at += f.readOnce(stream.data() + at, stream.size() - at);
  EXPECT_EQ(f.reader.areaSize(), small);
  EXPECT_LE(f.reader.readCapacity(), small);
  // At its smallest, a read that does not fill it asks nothing.
  const size_t asked = f.asked;
  at += f.readOnce(stream.data() + at, 100);
  EXPECT_EQ(f.asked, asked);
  f.moreWaiting = true;
  f.readAll(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end()));
  EXPECT_EQ(f.bodies(), sent);
  EXPECT_EQ(f.reader.carryCount(), 0u);
  EXPECT_EQ(f.reader.recvLength(), 0u);
}

// A body longer than the area is read straight into the one buffer that
// holds it, in reads of up to the largest area, and handed over from the
// start of that buffer: no read of it after the first goes through the
// area, and none is copied.
TEST(FrameReader, ALargeBodyIsReadStraightIntoItsOwnBuffer) {
  for (const size_t size : {size_t{300000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const Bytes big = bodyOf(size, 7), small = bodyOf(30, 9);
    GrowingFeeder f;
    f.readAll(concat({frameOf(big), frameOf(small)}));
    ASSERT_EQ(f.bodies(), (std::vector<Bytes>{big, small}));
    const auto& handed = f.frames[0];
    EXPECT_EQ(handed.at, handed.holder) << "the body starts its own buffer";
    const auto* start = static_cast<const uint8_t*>(handed.at);
    // The first read went into the area; every later one into the body, up
    // to the read that completed it.
    size_t intoBody = 0;
    for (size_t i = 1; i < f.areas.size(); ++i) {
      if (f.areas[i] >= start && f.areas[i] < start + size) {
        ++intoBody;
        EXPECT_EQ(intoBody, i) << "every read after the first goes into the body";
        EXPECT_LE(f.capacities[i], TQHostLinkFrameReader::kLargestReceiveArea);
      }
    }
    EXPECT_GE(intoBody, 1u);
    EXPECT_LE(f.areas.size(), 2 + size / (TQHostLinkFrameReader::kLargestReceiveArea / 2) + 5)
        << "reads of up to the largest area, not of the smallest";
  }
}

// Whole frames that fill little of the area are handed from a copy of their
// own size, also when the rest of the read is the start of a large body: a
// kept small body then holds about itself, not the area. A read full of
// whole frames hands them where they lie.
TEST(FrameReader, WholeFramesThatFillLittleOfTheAreaDoNotKeepIt) {
  const size_t area = TQHostLinkFrameReader::kReceiveAreaSize;
  // One read: for each body handed, whether it is held by the area.
  const auto feed = [](TQHostLinkFrameReader& reader, const Bytes& bytes) {
    const uint8_t* areaStart = reader.readArea();
    const size_t n = std::min(bytes.size(), reader.readCapacity());
    std::memcpy(reader.readArea(), bytes.data(), n);
    std::vector<bool> inArea;
    reader.consume(n, [&](std::span<const uint8_t>) {
      inArea.push_back(reader.bodyOwner().get() == areaStart);
    });
    return inArea;
  };
  {
    // One small frame, then a large body's start that fills the read.
    TQHostLinkFrameReader reader{kMaxFrameBody};
    const Bytes stream = concat({frameOf(bodyOf(50, 1)), frameOf(bodyOf(5 * area, 2))});
    EXPECT_EQ(feed(reader, stream), std::vector<bool>{false});
  }
  {
    // Small frames that fill the read: handed where they lie.
    TQHostLinkFrameReader reader{kMaxFrameBody};
    std::vector<Bytes> bodies;
    const Bytes stream = framesOfSmallBodies(200, bodies);
    const std::vector<bool> inArea = feed(reader, stream);
    ASSERT_FALSE(inArea.empty());
    EXPECT_EQ(inArea, std::vector<bool>(inArea.size(), true));
  }
}

}  // namespace
