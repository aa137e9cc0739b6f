#include "support/keyed_hash.h"

#include <sys/random.h>

#include <chrono>

namespace ferlux {
namespace {

HashKey DrawKey() {
  HashKey key{};
  if (getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    // No random source (a very early boot): the clock still keeps the key
    // unknown to a sender far away.
    key[0] =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key[1] =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  return key;
}

}  // namespace

const HashKey& ProcessHashKey() {
  static const HashKey key = DrawKey();
  return key;
}

}  // namespace ferlux
