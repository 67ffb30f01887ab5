// Speed of the binary property-list reader and writer on the shapes of
// message that TQH relays: a tiny one, a typical one, a batch of a thousand
// records and one carrying 1 MiB of data. Every benchmark reports messages
// per second (items) and MB/s of the binary form (bytes), and how many heap
// blocks one operation allocates (a counting operator new below).
//
//   plist_bench [benchmark flags]       run the benchmarks; "reencode/<shape>"
//                                       writes the value read from the
//                                       shape's bytes, "copy/<shape>" builds
//                                       it by code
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
#include <unordered_map>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"
#include "bench/BenchMessages.h"

// Heap blocks allocated through operator new since the start. The benchmarks
// run on one thread, so a plain counter does.
static uint64_t gAllocations = 0;

void* operator new(size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using P = PlistValue;

struct Shape {
  std::string name;
  Plist value;
  std::vector<uint8_t> bytes;
};

Plist message(const char* command, int64_t session, Plist params) {
  return P::dictionary({{"Command", P::string(command)}, {"Session", P::integer(session)},
                        {"Params", std::move(params)}});
}

Plist tinyMessage() {
  return P::dictionary({{"Command", P::string("Ping")}, {"Session", P::integer(1)}});
}

Plist typicalMessage() { return message("SyncRecords", 42, benchTypicalParams()); }

Plist batchMessage() { return message("Records", 3, benchBatchParams()); }

constexpr size_t kBlobSize = 1 << 20;

Plist blobMessage() {
  std::vector<uint8_t> blob(kBlobSize);
  uint32_t x = 12345;
  for (auto& b : blob) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  return message("PutBlob", 7, P::dictionary({{"Blob", P::data(std::move(blob))}}));
}

std::vector<Shape> makeShapes() {
  std::vector<Shape> shapes;
  auto add = [&](const char* name, Plist value) {
    auto bytes = writeBinaryPlist(value);
    if (!bytes) {
      std::fprintf(stderr, "plist_bench: the writer refused the %s shape\n", name);
      std::exit(1);
    }
    shapes.push_back({name, std::move(value), std::move(*bytes)});
  };
  add("tiny", tinyMessage());
  add("typical", typicalMessage());
  add("batch1000", batchMessage());
  add("blob1MiB", blobMessage());
  return shapes;
}

void reportCounts(benchmark::State& state, size_t bytes, uint64_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/op"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}

void decode(benchmark::State& state, const Shape* shape) {
  uint64_t before = gAllocations;
  for (auto _ : state) {
    Plist value = readBinaryPlist(shape->bytes);
    if (!value) {
      state.SkipWithError("the reader refused the shape's bytes");
      return;
    }
    benchmark::DoNotOptimize(value.get());
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

// Encodes the shape as built by code (`read` false) or as read from its
// bytes (`read` true: what a relay writes again).
void encodeValue(benchmark::State& state, const Shape* shape, bool read) {
  const Plist value = read ? readBinaryPlist(shape->bytes) : shape->value;
  uint64_t before = gAllocations;
  for (auto _ : state) {
    std::optional<std::vector<uint8_t>> bytes = writeBinaryPlist(value);
    if (!bytes) {
      state.SkipWithError("the writer refused the shape");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  reportCounts(state, shape->bytes.size(), gAllocations - before);
}

void encode(benchmark::State& state, const Shape* shape) { encodeValue(state, shape, false); }
void reencode(benchmark::State& state, const Shape* shape) { encodeValue(state, shape, true); }

// A deep copy of the shape's decoded value into built values (the
// factories), shared nodes copied once: what building the same value by
// code costs, one holder a value, beside the decode's one document.
Plist copyTree(const PlistValue* v, std::unordered_map<const PlistValue*, Plist>& shared) {
  if (auto it = shared.find(v); it != shared.end()) return it->second;
  Plist copy;
  switch (v->type()) {
    case PlistType::Boolean: copy = P::boolean(*v->boolValue()); break;
    case PlistType::Integer: copy = P::integer(*v->integerValue()); break;
    case PlistType::Real: copy = P::real(*v->realValue()); break;
    case PlistType::Date: copy = P::date(*v->dateValue()); break;
    case PlistType::Data: copy = P::data(*v->dataValue()); break;
    case PlistType::String: copy = P::string(std::string(*v->stringValue())); break;
    case PlistType::Array: {
      P::ArrayItems items;
      items.reserve(v->count());
      for (const auto& item : *v->arrayItems()) items.push_back(copyTree(item, shared));
      copy = P::array(std::move(items));
      break;
    }
    case PlistType::Dictionary: {
      P::DictItems entries;
      entries.reserve(v->count());
      for (const auto& [key, item] : *v->dictItems()) entries.emplace_back(std::string(key), copyTree(item, shared));
      copy = P::dictionaryFromSorted(std::move(entries));
      break;
    }
  }
  shared.emplace(v, copy);
  return copy;
}

void copyValue(benchmark::State& state, const Shape* shape) {
  const Plist decoded = readBinaryPlist(shape->bytes);
  std::unordered_map<const PlistValue*, Plist> shared;
  shared.reserve(64);
  uint64_t before = gAllocations;
  for (auto _ : state) {
    Plist copy = copyTree(decoded.get(), shared);
    shared.clear();
    benchmark::DoNotOptimize(copy.get());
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

int writeCorpus(const std::vector<Shape>& shapes, const std::string& dir) {
  for (const auto& shape : shapes) {
    std::string path = dir + "/" + shape.name + ".bplist";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(shape.bytes.data()), static_cast<std::streamsize>(shape.bytes.size()));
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
    benchmark::RegisterBenchmark(("encode/" + shape.name).c_str(), encode, &shape);
    benchmark::RegisterBenchmark(("reencode/" + shape.name).c_str(), reencode, &shape);
    benchmark::RegisterBenchmark(("copy/" + shape.name).c_str(), copyValue, &shape);
  }
  benchmark::RegisterBenchmark("memcpy/blob1MiB", copyBytes, &shapes.back());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
