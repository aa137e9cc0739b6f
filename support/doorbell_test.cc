#include "support/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ferlux {
namespace {

using std::chrono::seconds;

TEST(DoorbellTest, WorkFoundAfterTheAnnouncementSkipsTheSleep) {
  Doorbell bell;
  int looks = 0;
  EXPECT_TRUE(bell.WaitUnless(
      [&] {
        ++looks;
        return true;
      },
      seconds(600)));
  EXPECT_EQ(looks, 1);
}

TEST(DoorbellTest, ARingAfterTheLastLookIsNeverLost) {
  // Ping-pong: each round the sleeper looks, finds nothing and sleeps, while
  // the ringer publishes and rings at any moment of that. A lost ring lets
  // the wait run out its long time-out, which ends the game.
  constexpr int kRounds = 10000;
  Doorbell bell;
  std::atomic<int> published{0};
  std::atomic<int> taken{0};
  std::atomic<bool> lost{false};
  std::thread sleeper([&] {
    for (int round = 1; round <= kRounds && !lost.load(); ++round) {
      while (published.load() < round) {
        if (!bell.WaitUnless([&] { return published.load() >= round; }, seconds(10))) {
          lost.store(true);
          return;
        }
      }
      taken.store(round);
    }
  });
  for (int round = 1; round <= kRounds && !lost.load(); ++round) {
    while (taken.load() < round - 1 && !lost.load()) std::this_thread::yield();
    published.store(round);
    bell.Ring();
  }
  sleeper.join();
  EXPECT_FALSE(lost.load());
}

TEST(DoorbellTest, AWaitWithoutARingEndsAtItsTimeOut) {
  Doorbell bell;
  EXPECT_FALSE(bell.WaitUnless([] { return false; }, std::chrono::microseconds(1000)));
}

}  // namespace
}  // namespace ferlux
