// Several capture threads hand packets through their lanes to one
// accounting stage while other threads read snapshots and reset the period.
// Every snapshot must be consistent across rules, and the totals exact. Run
// under ThreadSanitizer as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "accounting/accountant.h"
#include "ledger/ledger.h"
#include "packet/packet_lane.h"
#include "rules/rule_set.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

constexpr int kInterfaces = 4;
constexpr int kPacketsPerInterface = 20000;

// Every interface sends its own length, so a counter of one interface's
// rule can only ever hold a multiple of it.
std::uint16_t LengthOf(int interface) { return static_cast<std::uint16_t>(60 + 37 * interface); }

std::uint32_t SourceOf(int interface) {
  return htonl(0x0A000000u | static_cast<std::uint32_t>(interface) << 8 | 1);  // 10.0.i.1
}

// Rule i counts interface i's packets (source 10.0.i.0/24); the last rule
// counts every packet.
std::shared_ptr<const RuleSet> Rules() {
  RuleList rules;
  for (int i = 0; i < kInterfaces; ++i) {
    rules.AppendRule(true, false, {}, "", SourceOf(i), 0, htonl(0xFFFFFF00), 0, {}, {});
  }
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return RuleSet::Compile(rules);
}

// Publishes distinct packets (the sequence number in the payload keeps every
// signature new), one capture time step per packet, then ends the lane.
void CaptureLoop(PacketLane& lane, int interface) {
  testing::Bytes bytes = testing::Ipv4Packet(
      {.src = Ipv4Text(SourceOf(interface)), .protocol = 17, .payload = LengthOf(interface) - 28u});
  for (std::uint32_t seq = 0; seq < kPacketsPerInterface; ++seq) {
    std::memcpy(&bytes[28], &seq, sizeof seq);
    CapturedPacket* slot;
    while ((slot = lane.queue.SlotToWrite()) == nullptr) std::this_thread::yield();
    ASSERT_TRUE(ReadIpv4Packet(bytes, LengthOf(interface), slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = seq;
    slot->interface = static_cast<std::uint8_t>(interface);
    slot->origin = static_cast<std::uint32_t>(interface);
    lane.queue.Publish();
  }
  lane.ended.store(true, std::memory_order_release);
}

// A snapshot is consistent when the catch-all rule holds exactly the sum of
// the others, since and in the period, bytes and packets.
void ExpectConsistent(const CounterSnapshot& snapshot) {
  RuleCounts sum;
  for (int i = 0; i < kInterfaces; ++i) {
    const RuleCounts& rule = snapshot.rules[static_cast<std::size_t>(i)];
    ASSERT_EQ(rule.period_bytes % LengthOf(i), 0u);
    ASSERT_EQ(rule.period_bytes, rule.period_packets * LengthOf(i));
    sum.total_bytes += rule.total_bytes;
    sum.total_packets += rule.total_packets;
    sum.period_bytes += rule.period_bytes;
    sum.period_packets += rule.period_packets;
  }
  const RuleCounts& all = snapshot.rules[kInterfaces];
  ASSERT_EQ(all.total_bytes, sum.total_bytes);
  ASSERT_EQ(all.total_packets, sum.total_packets);
  ASSERT_EQ(all.period_bytes, sum.period_bytes);
  ASSERT_EQ(all.period_packets, sum.period_packets);
}

TEST(AccountingConcurrencyTest, ExactTotalsWithReadersAndResetsAtOnce) {
  Ledger ledger(Rules(), kInterfaces);
  Accountant accountant(ledger, {}, false);
  std::vector<std::unique_ptr<PacketLane>> lanes;
  std::vector<PacketLane*> order;
  for (int i = 0; i < kInterfaces; ++i) {
    // Small queues: the producers wait on the accounting stage often.
    lanes.push_back(std::make_unique<PacketLane>(false, 64));
    order.push_back(lanes.back().get());
  }
  std::atomic<bool> stop{false};
  std::thread accounting([&] { accountant.Run(order, stop); });

  std::atomic<bool> readers_stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!readers_stop.load()) ExpectConsistent(ledger.Snapshot());
    });
  }
  // Each reset takes off exactly what its snapshot shows, as a save would.
  std::vector<std::uint64_t> saved_bytes(kInterfaces + 1, 0);
  std::atomic<int> resets{0};
  std::thread resetter([&] {
    while (!readers_stop.load()) {
      const CounterSnapshot saved = ledger.Snapshot();
      ledger.DeductCounters(saved);
      for (std::size_t n = 0; n < saved_bytes.size(); ++n) {
        saved_bytes[n] += saved.rules[n].period_bytes;
      }
      resets.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<std::thread> capture;
  for (int i = 0; i < kInterfaces; ++i) capture.emplace_back(CaptureLoop, std::ref(*lanes[i]), i);
  for (std::thread& thread : capture) thread.join();
  while (!accountant.ReplaysCounted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  readers_stop = true;
  for (std::thread& thread : readers) thread.join();
  resetter.join();
  stop = true;
  accounting.join();

  EXPECT_GT(resets.load(), 0);
  const CounterSnapshot final = ledger.Snapshot();
  ExpectConsistent(final);
  std::uint64_t all = 0;
  for (int i = 0; i < kInterfaces; ++i) {
    const std::size_t n = static_cast<std::size_t>(i);
    const std::uint64_t added = std::uint64_t{kPacketsPerInterface} * LengthOf(i);
    EXPECT_EQ(final.rules[n].total_bytes, added) << "rule " << i;
    EXPECT_EQ(final.rules[n].total_packets, std::uint64_t{kPacketsPerInterface});
    EXPECT_EQ(saved_bytes[n] + final.rules[n].period_bytes, added) << "rule " << i;
    all += added;
  }
  EXPECT_EQ(final.rules[kInterfaces].total_bytes, all);
  EXPECT_EQ(final.accounting.repeats_skipped, 0u);
  EXPECT_EQ(final.accounting.not_counted, 0u);
}

// Replays are merged by capture time whatever the threads' timing: the
// packets of two lanes come out in timestamp order, ties in lane order.
TEST(AccountingMergeTest, ReplayedLanesAreCountedInCaptureTimeOrder) {
  RuleList list;
  list.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  Ledger ledger(RuleSet::Compile(list), 2);
  Accountant accountant(ledger, {}, false);
  PacketLane first(false), second(false);
  std::vector<PacketLane*> order = {&first, &second};

  // No transport header: byte 20 is the first payload byte.
  testing::Bytes bytes = testing::Ipv4Packet({.protocol = 0, .payload = 20});
  auto publish = [&](PacketLane& lane, std::int64_t timestamp_us, std::uint8_t interface) {
    CapturedPacket* slot = lane.queue.SlotToWrite();
    ASSERT_NE(slot, nullptr);
    bytes[20] = static_cast<std::uint8_t>(timestamp_us);  // one packet per time
    ASSERT_TRUE(ReadIpv4Packet(bytes, 54, slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = timestamp_us;
    slot->interface = interface;
    slot->origin = interface;
    lane.queue.Publish();
  };
  publish(first, 10, 0);
  publish(first, 30, 0);
  // The second lane has nothing yet: nothing may be counted.
  EXPECT_EQ(accountant.MergeOnce(order, 0), 0u);
  publish(second, 20, 1);
  // 10 may go (20 is later), 20 may go (30 is later), 30 must wait.
  EXPECT_EQ(accountant.MergeOnce(order, 0), 2u);
  second.ended = true;
  EXPECT_EQ(accountant.MergeOnce(order, 0), 1u);
  EXPECT_EQ(ledger.Snapshot().rules[0].total_packets, 3u);
}

// A live lane that stays silent holds the others back for kHoldUs at most,
// or until its watermark passes.
TEST(AccountingMergeTest, ASilentLiveInterfaceHoldsPacketsOnlyBriefly) {
  RuleList list;
  list.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  Ledger ledger(RuleSet::Compile(list), 2);
  Accountant accountant(ledger, {}, false);
  PacketLane busy(true), silent(true);
  std::vector<PacketLane*> order = {&busy, &silent};
  // No transport header: byte 20 is the first payload byte.
  testing::Bytes bytes = testing::Ipv4Packet({.protocol = 0, .payload = 20});
  for (std::int64_t t : {1000, 2000}) {
    CapturedPacket* slot = busy.queue.SlotToWrite();
    bytes[20] = static_cast<std::uint8_t>(t / 1000);
    ASSERT_TRUE(ReadIpv4Packet(bytes, 54, slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = t;
    busy.queue.Publish();
  }
  EXPECT_EQ(accountant.MergeOnce(order, 1000 + kHoldUs - 1), 0u);
  silent.RaiseWatermark(1500);
  EXPECT_EQ(accountant.MergeOnce(order, 1000 + kHoldUs - 1), 1u);
  EXPECT_EQ(accountant.MergeOnce(order, 2000 + kHoldUs), 1u);
}

}  // namespace
}  // namespace ferlux
