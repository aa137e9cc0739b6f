// A keyed hash of 128-bit values (SipHash-1-3 of two 64-bit words) for
// tables whose keys come from the network: without the key, which is drawn
// at random once per process, nobody can choose addresses that fall into
// one chain and make every lookup slow.
#ifndef FERLUX_SUPPORT_KEYED_HASH_H_
#define FERLUX_SUPPORT_KEYED_HASH_H_

#include <array>
#include <bit>
#include <cstdint>

namespace ferlux {

using HashKey = std::array<std::uint64_t, 2>;

// A key drawn from the kernel's random source (getrandom); the same for
// the whole process.
const HashKey& ProcessHashKey();

namespace keyed_hash_internal {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Absorb(std::uint64_t word) {
    v3 ^= word;
    Round();
    v0 ^= word;
  }
};

}  // namespace keyed_hash_internal

// SipHash-1-3 of the 16 bytes high, low under key. Allocates nothing.
inline std::uint64_t KeyedHash(const HashKey& key, std::uint64_t high, std::uint64_t low) {
  keyed_hash_internal::SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                                  key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  s.Absorb(high);
  s.Absorb(low);
  s.Absorb(std::uint64_t{16} << 56);  // the length byte of 16 bytes of input
  s.v2 ^= 0xFF;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_KEYED_HASH_H_
