// ByteCounter: the unsigned 64-bit byte count of one rule, with the
// operations the service needs on it. Counting wraps modulo 2^64; the
// operations report overflow so that parsing can refuse too-large numbers.
#ifndef FERLUX_SUPPORT_BYTE_COUNTER_H_
#define FERLUX_SUPPORT_BYTE_COUNTER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ferlux {

struct ByteCounter {
  std::uint64_t value = 0;
};

void CounterClear(ByteCounter& counter);
// counter := (counter + amount) mod 2^64. Returns true iff the exact sum
// exceeds 2^64 - 1.
bool CounterAdd(ByteCounter& counter, std::uint32_t amount);
// counter := (counter * factor) mod 2^64. Returns true iff the exact product
// exceeds 2^64 - 1.
bool CounterMul(ByteCounter& counter, std::uint32_t factor);
// counter := counter div divisor; returns the remainder.
// REQUIRES: divisor != 0.
std::uint32_t CounterDiv(ByteCounter& counter, std::uint32_t divisor);
// Decimal text without leading zeros, "0" for zero; 1 to 20 characters.
std::string CounterToText(ByteCounter counter);
// Parses decimal digits only (no sign, no spaces; leading zeros allowed).
// Returns false for empty text, any other character or a value above
// 2^64 - 1; the counter then holds what the conversion had reached (for
// "12x4": 120).
bool CounterFromText(std::string_view text, ByteCounter& counter);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_BYTE_COUNTER_H_
