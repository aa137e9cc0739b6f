// The sequence count: a copy holds only when no write overlapped it, and a
// reader gets a consistent copy even from a writer that never rests.
#include "ledger/seqcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace ferlux {
namespace {

TEST(SeqCountTest, CopyHoldsOnlyOutsideWrites) {
  SeqCount count;
  int copies = 0;
  EXPECT_TRUE(count.TryRead([&] { ++copies; }));
  count.BeginWrite();
  // A copy taken while the write is open is not kept.
  EXPECT_FALSE(count.TryRead([&] { ++copies; }));
  count.EndWrite();
  EXPECT_TRUE(count.TryRead([&] { ++copies; }));
  // A write that begins and ends during the copy spoils it too.
  EXPECT_FALSE(count.TryRead([&] {
    count.BeginWrite();
    count.EndWrite();
  }));
  EXPECT_EQ(copies, 2);
}

// Two words the writer keeps equal: a torn copy shows them apart. The
// writer writes back to back, so the optimistic copies mostly fail and the
// readers need the pause.
TEST(SeqCountTest, ReadersGetWholeCopiesFromABusyWriter) {
  SeqCount count;
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> second{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      count.BeginWrite();
      first.store(n, std::memory_order_relaxed);
      for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      second.store(n, std::memory_order_relaxed);
      count.EndWrite();
    }
  });
  auto read_many = [&] {
    std::uint64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t a = 0, b = 0;
      count.Read([&] {
        a = first.load(std::memory_order_relaxed);
        b = second.load(std::memory_order_relaxed);
      });
      ASSERT_EQ(a, b);
      ASSERT_GE(a, last);  // never older than a copy before it
      last = a;
    }
  };
  std::thread other_reader(read_many);
  read_many();
  other_reader.join();
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace ferlux
