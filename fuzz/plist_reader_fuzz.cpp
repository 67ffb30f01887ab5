// Fuzz target of the binary property-list reader, the first code that sees
// the bytes a device sends. Whatever the input, the reader answers a value or
// null without crashing or hanging, and keeps the memory it takes within the
// bound that BinaryPlistLimits promises. A value that it answers must survive
// the trip a relayed message makes: written again and read again it is the
// same value down to the bits of every real, and writing it once more gives
// the same bytes. Its text form stays bounded.
// A refused input has a reason that names its fault.
// Any breach aborts, which libFuzzer records as a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQ_FUZZ_HEAP_HOOKS 1
#endif
#endif

#ifdef TQ_FUZZ_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// The heap the reader holds at its worst, measured through the sanitizer's
// allocation hooks while a read runs. Single-threaded, like the fuzzer.
struct HeapWatch {
  bool active = false;
  int64_t live = 0;
  int64_t peak = 0;
};
HeapWatch gHeap;

#ifdef TQ_FUZZ_HEAP_HOOKS
void onMalloc(const volatile void*, size_t size) {
  if (!gHeap.active) return;
  gHeap.live += static_cast<int64_t>(size);
  if (gHeap.live > gHeap.peak) gHeap.peak = gHeap.live;
}

void onFree(const volatile void* p) {
  if (!gHeap.active) return;
  gHeap.live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

[[maybe_unused]] const int gHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif

// Reads `bytes` and records the reader's peak heap in `peak`; the value it
// answers is not counted once the read has returned.
Plist measuredRead(std::span<const uint8_t> bytes, int64_t& peak) {
  gHeap = HeapWatch{true, 0, 0};
  Plist value = readBinaryPlist(bytes);
  peak = gHeap.peak;
  gHeap.active = false;
  return value;
}

[[noreturn]] void finding(const char* what, const Plist& value) {
  std::fprintf(stderr, "plist_reader_fuzz: %s\nvalue: %s\n", what,
               plistDescribe(value, 2048).c_str());
  std::fflush(stderr);
  std::abort();
}

// Deep sameness, stricter than operator==: reals and dates compare by their
// bit patterns, so a lost sign of zero or a changed NaN shows, and reals by
// the width they were read in. Shared
// sub-values are compared once, through `memo`.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameValue(const PlistValue* a, const PlistValue* b,
               std::set<std::pair<const void*, const void*>>& memo) {
  if (!a || !b) return !a && !b;
  if (a->type() != b->type()) return false;
  switch (a->type()) {
    case PlistType::Real:
      return sameBits(*a->realValue(), *b->realValue()) && a->realWidth() == b->realWidth();
    case PlistType::Date: return sameBits(*a->dateValue(), *b->dateValue());
    case PlistType::Array: {
      if (!memo.emplace(a, b).second) return true;
      const auto& xs = *a->arrayItems();
      const auto& ys = *b->arrayItems();
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (!sameValue(xs[i], ys[i], memo)) return false;
      return true;
    }
    case PlistType::Dictionary: {
      if (!memo.emplace(a, b).second) return true;
      const auto& xs = *a->dictItems();
      const auto& ys = *b->dictItems();
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (xs[i].key != ys[i].key || !sameValue(xs[i].value, ys[i].value, memo)) return false;
      return true;
    }
    default: return *a == *b;
  }
}

constexpr size_t kDescribeLimit = 1024;
// describe() may end a shortened form with "...".
constexpr size_t kDescribeSlack = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  int64_t peak = 0;
  Plist first = measuredRead(input, peak);

#ifdef TQ_FUZZ_HEAP_HOOKS
  const int64_t bound = static_cast<int64_t>(BinaryPlistLimits::kExpansionFactor * size +
                                             BinaryPlistLimits::kExpansionSlack);
  if (peak > bound) {
    std::fprintf(
        stderr, "plist_reader_fuzz: reader held %lld heap bytes for %zu input bytes (bound %lld)\n",
        static_cast<long long>(peak), size, static_cast<long long>(bound));
    finding("reader exceeded its memory bound", first);
  }
#endif
  // The reason for a refusal, or none for a value: the same answer, and a
  // reason that names a fault, one line long, with an offset inside the input.
  PlistReadError why;
  const bool accepted = readBinaryPlist(input, &why) != nullptr;
  if (accepted != (first != nullptr)) finding("the read that explains answered otherwise", first);
  if (!accepted && (why.kind == PlistReadError::Kind::None || why.text.empty() ||
                    why.text.find('\n') != std::string::npos ||
                    (why.offset != PlistReadError::kNoOffset && why.offset >= size))) {
    std::fprintf(stderr, "plist_reader_fuzz: reason \"%s\" at %zu\n", why.text.c_str(), why.offset);
    finding("a refusal without a sound reason", first);
  }
  if (accepted && why.kind != PlistReadError::Kind::None)
    finding("a reason for an accepted input", first);
  if (!first) return 0;

  std::string text = first->describe(kDescribeLimit);
  if (text.size() > kDescribeLimit + kDescribeSlack) finding("describe() passed its limit", first);

  // The reader refuses cycles and over-deep nesting and answers valid UTF-8,
  // so the writer must take anything the reader gives.
  std::optional<std::vector<uint8_t>> written = writeBinaryPlist(first);
  if (!written) finding("writer refused a value the reader accepted", first);

  std::vector<uint8_t> prefix = {0xAB, 0xCD};
  if (!writeBinaryPlist(first, prefix) || prefix.size() != written->size() + 2 ||
      prefix[0] != 0xAB || prefix[1] != 0xCD ||
      !std::equal(written->begin(), written->end(), prefix.begin() + 2))
    finding("appending writer disagrees with the one that makes new bytes", first);

  int64_t secondPeak = 0;
  Plist second = measuredRead(*written, secondPeak);
  if (!second) finding("reader refused what the writer wrote", first);
  if (!plistEqual(first, second)) finding("value changed on a write and a second read", second);
  std::set<std::pair<const void*, const void*>> memo;
  if (!sameValue(first.get(), second.get(), memo))
    finding("a real or a date changed its bits or width on a write and a read", second);

  // The writer's bytes are a function of the value, not of how the reader
  // happened to lay it out in memory: writing what came back gives them again.
  std::optional<std::vector<uint8_t>> rewritten = writeBinaryPlist(second);
  if (!rewritten || *rewritten != *written)
    finding("second write gave other bytes than the first", second);
  return 0;
}
