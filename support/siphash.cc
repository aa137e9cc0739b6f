/*
 * Draws the process's SipHash key on the first call and hands later callers a reference to the
 * same key.
 */
#include "support/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace ferlux {
namespace {

SipKey DrawKey() {
  SipKey key;
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  std::size_t have = 0;
  while (have < sizeof key) {
    const ssize_t got = getrandom(bytes + have, sizeof key - have, 0);
    if (got > 0) {
      // A short read is continued where it stopped.
      have += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (have < sizeof key) {
    // A kernel without getrandom: the library's source of the same pool.
    std::random_device device;
    // Both words are drawn afresh, replacing the bytes of a partial read.
    key.k0 = std::uint64_t{device()} << 32 | device();
    key.k1 = std::uint64_t{device()} << 32 | device();
  }
  return key;
}

}  // namespace

const SipKey& ProcessSipKey() {
  // Concurrent first callers wait for this one initialisation.
  static const SipKey key = DrawKey();
  return key;
}

}  // namespace ferlux
