// The figures of one interface, written by its capture thread alone and read
// by anyone, each as it stands.
#ifndef FERLUX_LEDGER_INTERFACE_COUNTERS_H_
#define FERLUX_LEDGER_INTERFACE_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace ferlux {

// Adds to a counter that only the calling thread writes: a load and a
// store, no locked instruction.
inline void SingleWriterAdd(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

struct InterfaceCounters {
  std::atomic<std::uint64_t> frames_read{0};
  std::atomic<std::uint64_t> read_errors{0};
  std::atomic<std::uint64_t> not_decoded{0};
  std::atomic<std::uint64_t> kernel_drops{0};
  std::atomic<std::uint64_t> interface_drops{0};
};

}  // namespace ferlux

#endif  // FERLUX_LEDGER_INTERFACE_COUNTERS_H_
