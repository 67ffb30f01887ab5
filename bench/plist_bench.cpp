// Speed of the binary property-list reader and writer on the shapes of
// message that TQH relays (bench/BenchMessages.h): a tiny one, a typical
// one, a batch of a thousand ASCII records, a thousand records as a sync
// carries them (records1000: international text in UTF-16 with surrogate
// pairs, dates, integers, booleans, data; the same generator as the
// end-to-end benchmark's) and one carrying 1 MiB of data. Every
// benchmark reports messages per second (items) and MB/s of the binary form
// (bytes), and how many heap blocks one operation allocates through
// operator new (a counting operator new below), which is what bounds a
// reader that builds a tree of shared values.
//
// Beside ours, on the same bytes: the general-purpose C property-list
// library (libplist, found with pkg-config at build time; without it those
// rows are left out and the program says so), memcpy of the 1 MiB shape,
// and "copy/<shape>", the decoded nodes built without reading bytes (the
// allocation floor of our value type). "scan/<shape>" makes the reader's
// checks and finds the message fields without building a value: how a
// frame that is relayed as it came is checked (the shape and a twin one
// byte longer in turn, so that each scan makes every check);
// "scan_alike/<shape>" the same of frames that differ in their session
// number only, one after the other (a small one fits the pattern the scan
// keeps of the last). "encode/<shape>" writes the value
// read from the shape's bytes, "encode_built/<shape>" the same value built
// by code. Python's plistlib is timed on the
// same bytes by plistlib_bench.py, from the corpus this program writes.
// Our codec is reached only through bench/BenchCodec.h.
//
//   plist_bench [benchmark flags]       run the benchmarks
//   plist_bench --write-corpus=DIR      write each shape's binary form to
//                                       DIR/<shape>.bplist and exit, so that
//                                       other readers can be timed on the
//                                       same bytes
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if TQ_BENCH_HAVE_LIBPLIST
#include <plist/plist.h>
#endif

#include "bench/BenchCodec.h"
#include "bench/BenchMessageScan.h"
#include "bench/BenchMessages.h"

// Heap blocks allocated through operator new since the start. The benchmarks
// run on one thread, so a plain counter does.
static uint64_t gAllocations = 0;

// The replacements stay out of line, so that g++ pairs no inlined malloc()
// or free() with the built-in operators (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct Shape {
  std::string name;
  std::vector<uint8_t> bytes;  // the shape's binary form, written by the benchmarks' own writer
  BenchDecoded value;          // what our reader makes of them (the encoders' input)
  // The same message with a command one character longer: scanned in turn
  // with `bytes`, no scan meets an input of the size of the one before, so
  // each makes every check (the scan keeps the last small input as a
  // pattern for frames alike; see scanAlike).
  std::vector<uint8_t> longer;
  // Frames of the shape that differ in their "Session" only, as a device
  // sends them (the shape itself where it has no 8-byte session).
  std::vector<std::vector<uint8_t>> alike;
};

std::vector<Shape> makeShapes() {
  std::vector<Shape> shapes;
  for (const char* name : {"tiny", "small", "typical", "batch1000", "records1000", "blob1MiB"}) {
    const BenchValue message = benchShape(name);
    size_t sessionAt = 0;
    std::vector<uint8_t> bytes = BenchPlistWriter::write(message, &sessionAt);
    BenchDecoded value = benchDecode(bytes);
    if (!benchDecodedOk(value)) {
      std::fprintf(stderr, "plist_bench: our reader refused the %s shape\n", name);
      std::exit(1);
    }
    BenchValue longerMessage = message;
    longerMessage.items[0].text += "x";  // "Command" is every shape's first key
    std::vector<std::vector<uint8_t>> alike;
    for (int64_t session = 1; session <= 4; ++session) {
      alike.push_back(bytes);
      if (sessionAt) benchPutSession(alike.back().data() + sessionAt, session);
    }
    shapes.push_back({name, std::move(bytes), std::move(value),
                      BenchPlistWriter::write(longerMessage), std::move(alike)});
  }
  return shapes;
}

void reportCounts(benchmark::State& state, size_t bytes, uint64_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/op"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}

void decode(benchmark::State& state, const Shape* shape) {
  uint64_t before = gAllocations;
  for (auto _ : state) {
    BenchDecoded value = benchDecode(shape->bytes);
    if (!benchDecodedOk(value)) {
      state.SkipWithError("the reader refused the shape's bytes");
      return;
    }
    benchmark::DoNotOptimize(benchDecodedAddress(value));
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

bool scanOne(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  BenchMessageScan fields;
  if (!benchMessageScan(bytes, fields) || !fields.relaysUnchanged || !fields.valuesOnly) {
    state.SkipWithError("the scan refused the shape's bytes, its message fields or its layout");
    return false;
  }
  benchmark::DoNotOptimize(fields.session);
  benchmark::DoNotOptimize(fields.command.data());
  return true;
}

// The scan with every check: the shape and its longer twin in turn (half
// of the iterations each).
void scan(benchmark::State& state, const Shape* shape) {
  uint64_t before = gAllocations;
  bool odd = false;
  for (auto _ : state) {
    if (!scanOne(state, odd ? shape->longer : shape->bytes)) return;
    odd = !odd;
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

// The scan of frames alike but for their session numbers, one after the
// other, as a stream of one kind of message from a device.
void scanAlike(benchmark::State& state, const Shape* shape) {
  uint64_t before = gAllocations;
  size_t next = 0;
  for (auto _ : state) {
    if (!scanOne(state, shape->alike[next])) return;
    next = (next + 1) % shape->alike.size();
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

// Encodes the shape's value as read from its bytes (`built` false: what a
// relay writes again), or the same value built by code (`built` true: each
// node a value of its own, made by the factories, as a caller makes one).
void encodeValue(benchmark::State& state, const Shape* shape, bool built) {
  BenchCopyMemo shared;
  const BenchDecoded value = built ? benchCopyDecoded(shape->value, shared) : shape->value;
  shared.clear();
  uint64_t before = gAllocations;
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    if (!benchEncode(value, bytes)) {
      state.SkipWithError("the writer refused the shape");
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

void encode(benchmark::State& state, const Shape* shape) { encodeValue(state, shape, false); }
void encodeBuilt(benchmark::State& state, const Shape* shape) { encodeValue(state, shape, true); }

// The decoded value copied without reading any bytes (see benchCopyDecoded).
void copyValue(benchmark::State& state, const Shape* shape) {
  const BenchDecoded& decoded = shape->value;
  BenchCopyMemo shared;
  shared.reserve(64);
  uint64_t before = gAllocations;
  for (auto _ : state) {
    BenchDecoded copy = benchCopyDecoded(decoded, shared);
    shared.clear();
    benchmark::DoNotOptimize(benchDecodedAddress(copy));
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

// The floor for the 1 MiB shape: copying its bytes once.
void copyBytes(benchmark::State& state, const Shape* shape) {
  std::vector<uint8_t> target(shape->bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), shape->bytes.data(), shape->bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  reportCounts(state, shape->bytes.size(), 0);
}

#if TQ_BENCH_HAVE_LIBPLIST
// The C library on the same bytes: a whole decode (and freeing the nodes)
// per iteration, and a whole encode (and freeing the bytes) of the tree it
// read from them.
plist_t libplistRead(const Shape* shape) {
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(shape->bytes.data()),
                 static_cast<uint32_t>(shape->bytes.size()), &root);
  return root;
}

void libplistDecode(benchmark::State& state, const Shape* shape) {
  for (auto _ : state) {
    plist_t root = libplistRead(shape);
    if (!root) {
      state.SkipWithError("libplist refused the shape's bytes");
      return;
    }
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
  reportCounts(state, shape->bytes.size(), 0);
}

void libplistEncode(benchmark::State& state, const Shape* shape) {
  plist_t root = libplistRead(shape);
  if (!root) {
    state.SkipWithError("libplist refused the shape's bytes");
    return;
  }
  for (auto _ : state) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    if (!bytes) {
      state.SkipWithError("libplist refused to encode the shape");
      break;
    }
    benchmark::DoNotOptimize(bytes);
    plist_to_bin_free(bytes);
  }
  plist_free(root);
  reportCounts(state, shape->bytes.size(), 0);
}
#endif

int writeCorpus(const std::vector<Shape>& shapes, const std::string& dir) {
  for (const auto& shape : shapes) {
    std::string path = dir + "/" + shape.name + ".bplist";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(shape.bytes.data()),
              static_cast<std::streamsize>(shape.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "plist_bench: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Shape> shapes = makeShapes();
  constexpr std::string_view kWriteCorpus = "--write-corpus=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kWriteCorpus.size()) == kWriteCorpus)
      return writeCorpus(shapes, std::string(arg.substr(kWriteCorpus.size())));
  }

  for (const auto& shape : shapes) {
    benchmark::RegisterBenchmark(("decode/" + shape.name).c_str(), decode, &shape);
    benchmark::RegisterBenchmark(("scan/" + shape.name).c_str(), scan, &shape);
    benchmark::RegisterBenchmark(("scan_alike/" + shape.name).c_str(), scanAlike, &shape);
    benchmark::RegisterBenchmark(("encode/" + shape.name).c_str(), encode, &shape);
    benchmark::RegisterBenchmark(("encode_built/" + shape.name).c_str(), encodeBuilt, &shape);
    benchmark::RegisterBenchmark(("copy/" + shape.name).c_str(), copyValue, &shape);
  }
  benchmark::RegisterBenchmark("memcpy/blob1MiB", copyBytes, &shapes.back());
#if TQ_BENCH_HAVE_LIBPLIST
  for (const auto& shape : shapes) {
    benchmark::RegisterBenchmark(("libplist_decode/" + shape.name).c_str(), libplistDecode, &shape);
    benchmark::RegisterBenchmark(("libplist_encode/" + shape.name).c_str(), libplistEncode, &shape);
  }
#else
  std::printf("plist: libplist was not found when this program was built; its rows are left out\n");
#endif

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
