// The figures of one interface, written by its capture thread alone and read
// by anyone, each as it stands.
#ifndef FERLUX_LEDGER_INTERFACE_COUNTERS_H_
#define FERLUX_LEDGER_INTERFACE_COUNTERS_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "packet/decode.h"

namespace ferlux {

// Adds to a counter that only the calling thread writes: a load and a
// store, no locked instruction.
inline void SingleWriterAdd(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

struct InterfaceCounters {
  std::atomic<std::uint64_t> frames_read{0};
  std::atomic<std::uint64_t> read_errors{0};
  // Frames not decoded, by DropReason (kNone stays 0).
  std::array<std::atomic<std::uint64_t>, kDropReasonCount> undecoded{};
  std::atomic<std::uint64_t> kernel_drops{0};
  std::atomic<std::uint64_t> interface_drops{0};
  // 1 while the interface is captured, 0 while it is lost (deleted,
  // renamed away, its device gone) and watched for its return.
  std::atomic<std::uint64_t> up{1};

  void CountUndecoded(DropReason reason) {
    SingleWriterAdd(undecoded[static_cast<std::size_t>(reason)]);
  }
};

}  // namespace ferlux

#endif  // FERLUX_LEDGER_INTERFACE_COUNTERS_H_
