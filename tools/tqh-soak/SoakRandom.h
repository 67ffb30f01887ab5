// The soak's source of chance: a small seeded generator whose output is
// fixed by the seed alone (no library distribution is involved), so that a
// seed names one schedule and one set of messages on every machine.
// A value type; each thread uses its own.
#pragma once

#include <cstdint>

// One step of splitmix64: mixes `x` into a well-spread 64-bit value.
inline uint64_t soakMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A seed for one item (a message, a connection) drawn from the run's seed.
inline uint64_t soakSeedFor(uint64_t runSeed, uint64_t stream, uint64_t item) {
  return soakMix(soakMix(runSeed ^ soakMix(stream)) ^ item);
}

// xoshiro256**, seeded through splitmix64.
class SoakRandom {
 public:
  explicit SoakRandom(uint64_t seed) {
    for (uint64_t& word : _s) {
      seed = soakMix(seed);
      word = seed;
    }
  }

  uint64_t next() {
    const uint64_t result = rotl(_s[1] * 5, 7) * 9;
    const uint64_t t = _s[1] << 17;
    _s[2] ^= _s[0];
    _s[3] ^= _s[1];
    _s[1] ^= _s[2];
    _s[0] ^= _s[3];
    _s[2] ^= t;
    _s[3] = rotl(_s[3], 45);
    return result;
  }

  // A value in [0, n); 0 when n is 0. The bias of a plain remainder is far
  // below anything a soak could notice.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // A value in [low, high].
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  // True `perMille` times in a thousand.
  bool chance(uint32_t perMille) { return below(1000) < perMille; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t _s[4];
};
