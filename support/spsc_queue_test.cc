#include "support/spsc_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace ferlux {
namespace {

// A producer and a consumer on two threads through a small queue: every
// value arrives once, in order, and a look ahead sees what comes next. Run
// under ThreadSanitizer as well.
TEST(SpscQueueTest, TwoThreadsKeepTheOrderOfEveryValue) {
  constexpr std::uint64_t kValues = 300000;
  SpscQueue<std::uint64_t> queue(64);
  std::thread producer([&] {
    for (std::uint64_t v = 0; v < kValues; ++v) {
      std::uint64_t* slot;
      while ((slot = queue.SlotToWrite()) == nullptr) std::this_thread::yield();
      *slot = v;
      queue.Publish();
    }
  });
  std::uint64_t expected = 0;
  while (expected < kValues) {
    const std::uint64_t* front = queue.Front();
    if (front == nullptr) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(*front, expected);
    if (const std::uint64_t* later = queue.Peek(3)) {
      ASSERT_EQ(*later, expected + 3);
    }
    queue.Pop();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Front(), nullptr);
}

TEST(SpscQueueTest, AFullQueueRefusesUntilTheConsumerPops) {
  SpscQueue<int> queue(4);
  for (int v = 0; v < 4; ++v) {
    int* slot = queue.SlotToWrite();
    ASSERT_NE(slot, nullptr);
    *slot = v;
    queue.Publish();
  }
  EXPECT_EQ(queue.SlotToWrite(), nullptr);
  EXPECT_EQ(queue.Peek(4), nullptr);
  ASSERT_NE(queue.Peek(3), nullptr);
  EXPECT_EQ(*queue.Peek(3), 3);
  queue.Pop();
  EXPECT_NE(queue.SlotToWrite(), nullptr);
}

}  // namespace
}  // namespace ferlux
