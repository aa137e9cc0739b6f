/*
 * Checks the counter operations with tables of cases, mostly at the edges of 32 and 64 bits where
 * a carry or a wrap happens. Each row starts from a fresh counter and compares both the return
 * value and the counter left behind, since callers can see the wrapped value even after an
 * overflow.
 */
#include "support/byte_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ferlux {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};
constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;

ByteCounter Counter(std::uint64_t value) {
  ByteCounter counter;
  counter.value = value;
  return counter;
}

TEST(ByteCounterTest, AddCarriesAndWraps) {
  struct Case {
    std::uint64_t start;
    std::uint32_t amount;
    std::uint64_t result;
    bool overflow;
  };
  // In the last row the exact sum is 2^64 + 2^32 - 3, so 2^32 - 3 remains.
  const Case cases[] = {
      {5, 7, 12, false},
      {k2To32 - 1, 1, k2To32, false},  // carry into the high half
      {kMax, 0, kMax, false},
      {kMax, 1, 0, true},  // wraps to 0
      {kMax - 1, 0xFFFFFFFF, k2To32 - 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ByteCounter counter = Counter(c.start);
    EXPECT_EQ(CounterAdd(counter, c.amount), c.overflow);
    EXPECT_EQ(counter.value, c.result);
  }
}

TEST(ByteCounterTest, MulKeepsLowBitsAndReportsOverflow) {
  struct Case {
    std::uint64_t start;
    std::uint32_t factor;
    std::uint64_t result;
    bool overflow;
  };
  // The last row is the smallest value that overflows when multiplied by 10: the product is 2^64 +
  // 4, which leaves 4.
  const Case cases[] = {
      {0, 0xFFFFFFFF, 0, false},
      {kMax, 1, kMax, false},
      {k2To32, 0xFFFFFFFF, kMax - (k2To32 - 1), false},
      {std::uint64_t{1} << 63, 2, 0, true},
      // Only adding the low half's carry word overflows.
      {0x1FFFFFFFF, 0x80000001, 0x17FFFFFFF, true},
      {1844674407370955162, 10, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ByteCounter counter = Counter(c.start);
    EXPECT_EQ(CounterMul(counter, c.factor), c.overflow);
    EXPECT_EQ(counter.value, c.result);
  }
}

TEST(ByteCounterTest, DivReturnsTheRemainder) {
  struct Case {
    std::uint64_t start;
    std::uint32_t divisor;
    std::uint64_t quotient;
    std::uint32_t remainder;
  };
  // 2^64 - 1 is (2^32 - 1) * (2^32 + 1), so that row divides without a remainder.
  const Case cases[] = {
      {k2To32, 1000, 4294967, 296},      {kMax, 10, 1844674407370955161, 5}, {7, 10, 0, 7},
      {kMax, 0xFFFFFFFF, k2To32 + 1, 0}, {123456789, 1, 123456789, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ByteCounter counter = Counter(c.start);
    EXPECT_EQ(CounterDiv(counter, c.divisor), c.remainder);
    EXPECT_EQ(counter.value, c.quotient);
  }
}

TEST(ByteCounterTest, ToText) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {10, "10"},
      {k2To32, "4294967296"},
      {kMax, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    const ByteCounter counter = Counter(c.value);
    EXPECT_EQ(CounterToText(counter), c.text);
    // CounterToText divides its own copy down to 0; the caller's counter must keep its value.
    EXPECT_EQ(counter.value, c.value);
  }
}

TEST(ByteCounterTest, FromText) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;  // also what a refused text leaves behind
  };
  // 2^64 fails at its last digit, where adding 6 wraps to 0. The twenty nines fail one step
  // earlier, in the multiplication, so the last 9 is never added.
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, kMax},
      {"18446744073709551616", false, 0},                       // 2^64, wrapped
      {"184467440737095516150", false, 18446744073709551606u},  // 21 digits
      {"99999999999999999999", false, 7766279631452241910u},
      {"", false, 0},
      {"12x4", false, 120},
      {" 1", false, 0},
      {"1 2", false, 10},
      {"+1", false, 0},
      {"-1", false, 0},
      {"1\n", false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 77 shows that old contents do not survive, even for the empty text, which must leave 0.
    ByteCounter counter = Counter(77);  // cleared first
    EXPECT_EQ(CounterFromText(c.text, counter), c.ok);
    EXPECT_EQ(counter.value, c.value);
  }
}

TEST(ByteCounterTest, TextRoundTrip) {
  for (const std::uint64_t value : {std::uint64_t{1}, k2To32 - 1, k2To32 + 1, kMax - 1}) {
    ByteCounter parsed;
    // A failed parse ends the test here, before its leftover value is compared.
    ASSERT_TRUE(CounterFromText(CounterToText(Counter(value)), parsed));
    EXPECT_EQ(parsed.value, value);
  }
}

}  // namespace
}  // namespace ferlux
