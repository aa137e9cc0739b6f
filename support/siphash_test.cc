#include "support/siphash.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferlux {
namespace {

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, message 00 01 ..
// n-1) for the whole-word lengths check the rounds and the last block.
TEST(SipHashTest, ReferenceVectorsOfSipHash24) {
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const struct {
    std::vector<std::uint64_t> words;
    std::uint64_t hash;
  } cases[] = {
      {{}, 0x726fdb47dd0e0e31ull},
      {{0x0706050403020100ull}, 0x93f5f5799a932462ull},
      {{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}, 0x3f2acc7f57c29bdbull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((SipHashWords<2, 4>(key, c.words)), c.hash) << c.words.size();
  }
}

TEST(SipHashTest, TheProcessKeyIsDrawnOnce) {
  const SipKey& key = ProcessSipKey();
  EXPECT_EQ(&key, &ProcessSipKey());
  EXPECT_TRUE(key.k0 != 0 || key.k1 != 0);
}

}  // namespace
}  // namespace ferlux
