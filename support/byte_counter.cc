/*
 * Does the counter arithmetic and builds the decimal conversions on it: CounterToText takes digits
 * off with CounterDiv, CounterFromText appends them with CounterMul and CounterAdd and stops at
 * the first overflow.
 */
#include "support/byte_counter.h"

#include <limits>

namespace ferlux {

void CounterClear(ByteCounter& counter) { counter.value = 0; }

bool CounterAdd(ByteCounter& counter, std::uint32_t amount) {
  const std::uint64_t before = counter.value;
  counter.value += amount;
  // A wrapped sum lies below the old value, as amount is less than 2^64.
  return counter.value < before;
}

bool CounterMul(ByteCounter& counter, std::uint32_t factor) {
  const unsigned __int128 product = static_cast<unsigned __int128>(counter.value) * factor;
  counter.value = static_cast<std::uint64_t>(product);
  return (product >> 64) != 0;
}

std::uint32_t CounterDiv(ByteCounter& counter, std::uint32_t divisor) {
  const std::uint32_t remainder = static_cast<std::uint32_t>(counter.value % divisor);
  counter.value /= divisor;
  return remainder;
}

std::string CounterToText(ByteCounter counter) {
  char digits[20];
  int count = 0;
  do {
    // Digits come out lowest first, hence the backward copy below.
    digits[count++] = static_cast<char>('0' + CounterDiv(counter, 10));
  } while (counter.value != 0);
  std::string text;
  text.reserve(count);
  while (count > 0) text += digits[--count];
  return text;
}

bool CounterFromText(std::string_view text, ByteCounter& counter) {
  CounterClear(counter);
  if (text.empty()) return false;
  for (char c : text) {
    // Multiplying before the character check leaves 120 for "12x4".
    if (CounterMul(counter, 10)) return false;
    if (c < '0' || c > '9') return false;
    if (CounterAdd(counter, static_cast<std::uint32_t>(c - '0'))) return false;
  }
  return true;
}

}  // namespace ferlux
