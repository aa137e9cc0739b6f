// SipHash, the keyed hash that the tables open to the network use (the
// Linux kernel's siphash): without the key nobody can choose inputs that
// meet in one slot. One compression round a word and three to finish
// (SipHash-1-3), over whole 64-bit words.
#ifndef FERLUX_SUPPORT_SIPHASH_H_
#define FERLUX_SUPPORT_SIPHASH_H_

#include <cstdint>
#include <span>

namespace ferlux {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-c-d of the bytes of words (each read little-endian, as the words
// lie in memory on this machine). SipHash13 is the one in use; any count of
// rounds is there so that the reference vectors of SipHash-2-4 check it.
template <int kCompressionRounds, int kFinalRounds>
std::uint64_t SipHashWords(const SipKey& key, std::span<const std::uint64_t> words);

inline std::uint64_t SipHash13(const SipKey& key, std::span<const std::uint64_t> words) {
  return SipHashWords<1, 3>(key, words);
}

// The key of this process: random, drawn once from the system on first use.
// Any thread.
const SipKey& ProcessSipKey();

// --- implementation ---

namespace siphash_internal {

inline std::uint64_t Rotate(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
};

}  // namespace siphash_internal

template <int kCompressionRounds, int kFinalRounds>
std::uint64_t SipHashWords(const SipKey& key, std::span<const std::uint64_t> words) {
  siphash_internal::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < kCompressionRounds; ++i) s.Round();
    s.v0 ^= m;
  };
  for (const std::uint64_t m : words) compress(m);
  // The last block: the length in bytes (mod 256) in its top byte, no bytes
  // left over.
  compress(static_cast<std::uint64_t>(words.size() * 8) << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinalRounds; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_SIPHASH_H_
