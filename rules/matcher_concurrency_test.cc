// Several capture threads count into the same rules while other threads read
// and reset the counters. Run under ThreadSanitizer as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rules/rule.h"

namespace ferlux {
namespace {

constexpr int kCaptureThreads = 4;
constexpr int kPacketsPerThread = 20000;

// Every thread sends its own length, so a counter of one thread's rule can
// only ever hold a multiple of it.
std::uint16_t LengthOf(int thread) { return static_cast<std::uint16_t>(60 + 37 * thread); }

std::uint32_t SourceOf(int thread) {
  return htonl(0x0A000000u | static_cast<std::uint32_t>(thread) << 8 | 1);  // 10.0.t.1
}

// Rule t counts thread t's packets (source 10.0.t.0/24); the last rule
// counts every packet.
void AddRules(RuleList& rules) {
  for (int t = 0; t < kCaptureThreads; ++t) {
    rules.AppendRule(true, false, {}, "", SourceOf(t), 0, htonl(0xFFFFFF00), 0, {}, {});
  }
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
}

// Matches distinct packets: the sequence number in the payload keeps every
// signature new.
void CaptureLoop(RuleList& rules, int thread) {
  std::vector<std::uint8_t> packet(LengthOf(thread), 0);
  packet[0] = 0x45;
  packet[9] = 17;
  const std::uint16_t length = LengthOf(thread);
  std::memcpy(&packet[2], &length, 2);
  const std::uint32_t src = SourceOf(thread);
  std::memcpy(&packet[12], &src, 4);
  const PacketView view{packet.data(), length};
  for (std::uint32_t seq = 0; seq < kPacketsPerThread; ++seq) {
    std::memcpy(&packet[28], &seq, sizeof seq);
    ASSERT_EQ(rules.MatchPacket(view, length, static_cast<std::uint8_t>(thread)),
              MatchResult::kCounted);
  }
}

// Reads every thread's counter until told to stop; each value must be one
// the counter can hold, and without resets it never goes back.
void ReadLoop(const RuleList& rules, const std::atomic<bool>& stop, bool resets) {
  std::vector<std::uint64_t> last(kCaptureThreads, 0);
  while (!stop.load()) {
    for (int t = 0; t < kCaptureThreads; ++t) {
      const std::uint64_t value = rules.ReadCounter(t).value;
      ASSERT_EQ(value % LengthOf(t), 0u) << "rule " << t << " read " << value;
      if (!resets) {
        ASSERT_GE(value, last[t]);
        last[t] = value;
      }
    }
  }
}

TEST(MatcherConcurrencyTest, EveryAdditionArrivesWhileCountersAreRead) {
  RuleList rules;
  AddRules(rules);
  // Start just below 2^32 so that the additions carry into the high half.
  std::vector<std::uint64_t> start(kCaptureThreads);
  for (int t = 0; t < kCaptureThreads; ++t) {
    start[t] = (0xFFFFFFFFull / LengthOf(t) - 100) * LengthOf(t);
    rules.CounterAtStartUp(t).value = start[t];
  }

  std::atomic<bool> stop{false};
  std::thread reader(ReadLoop, std::cref(rules), std::cref(stop), false);
  std::vector<std::thread> capture;
  for (int t = 0; t < kCaptureThreads; ++t) capture.emplace_back(CaptureLoop, std::ref(rules), t);
  for (std::thread& thread : capture) thread.join();
  stop = true;
  reader.join();

  std::uint64_t all = 0;
  for (int t = 0; t < kCaptureThreads; ++t) {
    const std::uint64_t added = std::uint64_t{kPacketsPerThread} * LengthOf(t);
    EXPECT_EQ(rules.ReadCounter(t).value, start[t] + added) << "rule " << t;
    all += added;
  }
  EXPECT_EQ(rules.ReadCounter(kCaptureThreads).value, all);
}

TEST(MatcherConcurrencyTest, ValuesReadDuringResetsAreWholeValues) {
  RuleList rules;
  AddRules(rules);
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0};
  std::thread reader(ReadLoop, std::cref(rules), std::cref(stop), true);
  std::thread resetter([&] {
    while (!stop.load()) {
      rules.ResetCounters();
      resets.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> capture;
  for (int t = 0; t < kCaptureThreads; ++t) capture.emplace_back(CaptureLoop, std::ref(rules), t);
  for (std::thread& thread : capture) thread.join();
  stop = true;
  reader.join();
  resetter.join();

  EXPECT_GT(resets.load(), 0);
  for (int t = 0; t < kCaptureThreads; ++t) {
    const std::uint64_t value = rules.ReadCounter(t).value;
    EXPECT_EQ(value % LengthOf(t), 0u);
    EXPECT_LE(value, std::uint64_t{kPacketsPerThread} * LengthOf(t));
  }
}

}  // namespace
}  // namespace ferlux
