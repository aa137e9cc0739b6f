// Several capture threads hand packets through their lanes to one
// accounting stage while other threads read snapshots and reset the period.
// Every snapshot must be consistent across rules, and the totals exact. Run
// under ThreadSanitizer as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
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
// signature new), one capture time step per packet, then ends the lane;
// rings the lanes' doorbell as a capture thread does (when the queue is
// full, and at the end).
void CaptureLoop(PacketLane& lane, int interface) {
  testing::Bytes bytes = testing::Ipv4Packet(
      {.src = Ipv4Text(SourceOf(interface)), .protocol = 17, .payload = LengthOf(interface) - 28u});
  for (std::uint32_t seq = 0; seq < kPacketsPerInterface; ++seq) {
    std::memcpy(&bytes[28], &seq, sizeof seq);
    CapturedPacket* slot;
    while ((slot = lane.Queue().SlotToWrite()) == nullptr) {
      RingLaneNews();
      std::this_thread::yield();
    }
    ASSERT_TRUE(ReadIpv4Packet(bytes, LengthOf(interface), slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = seq;
    slot->interface = static_cast<std::uint8_t>(interface);
    slot->origin = static_cast<std::uint32_t>(interface);
    lane.Queue().Publish();
  }
  lane.ended.store(true, std::memory_order_release);
  RingLaneNews();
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
  RingLaneNews();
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
    CapturedPacket* slot = lane.Queue().SlotToWrite();
    ASSERT_NE(slot, nullptr);
    bytes[20] = static_cast<std::uint8_t>(timestamp_us);  // one packet per time
    ASSERT_TRUE(ReadIpv4Packet(bytes, 54, slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = timestamp_us;
    slot->interface = interface;
    slot->origin = interface;
    lane.Queue().Publish();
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
    CapturedPacket* slot = busy.Queue().SlotToWrite();
    bytes[20] = static_cast<std::uint8_t>(t / 1000);
    ASSERT_TRUE(ReadIpv4Packet(bytes, 54, slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = t;
    slot->handed_us = t;
    busy.Queue().Publish();
  }
  EXPECT_EQ(accountant.MergeOnce(order, 1000 + kHoldUs - 1), 0u);
  silent.RaiseWatermark(1500);
  EXPECT_EQ(accountant.MergeOnce(order, 1000 + kHoldUs - 1), 1u);
  // Caught up since the packet was handed over, whatever its capture clock.
  silent.RaiseCaughtUp(1999);
  EXPECT_EQ(accountant.MergeOnce(order, 2000 + kHoldUs - 1), 0u);
  silent.RaiseCaughtUp(2000);
  EXPECT_EQ(accountant.MergeOnce(order, 2000 + kHoldUs - 1), 1u);
}

// The capture clock of one of two live lanes is stepped back an hour (NTP,
// date -s) half-way; both lanes keep counting, each packet within the hold
// and 100 ms of its hand-over, and no queue fills.
TEST(AccountingMergeTest, AClockSteppedBackOnOneLaneKeepsBothLanesCounting) {
  RuleList list;
  list.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  Ledger ledger(RuleSet::Compile(list), 2);
  Accountant accountant(ledger, {}, false);
  PacketLane first(true), stepped(true);
  std::vector<PacketLane*> order = {&first, &stepped};
  testing::Bytes bytes = testing::Ipv4Packet({.protocol = 0, .payload = 20});
  constexpr std::int64_t kStartUs = 1700000000000000;
  constexpr std::int64_t kHourUs = 3600LL * 1000000;
  constexpr int kPerMillisecond = 20;
  std::uint64_t published = 0;
  auto publish = [&](PacketLane& lane, std::int64_t timestamp_us, std::int64_t now_us) {
    CapturedPacket* slot = lane.Queue().SlotToWrite();
    ASSERT_NE(slot, nullptr) << "a full queue at " << now_us;
    std::memcpy(&bytes[20], &published, sizeof published);  // every packet its own
    ASSERT_TRUE(ReadIpv4Packet(bytes, 54, slot->packet));
    slot->signature = PacketSignature(slot->packet);
    slot->timestamp_us = timestamp_us;
    slot->handed_us = now_us;
    slot->origin = &lane == &first ? 0 : 1;
    lane.Queue().Publish();
    lane.RaiseWatermark(timestamp_us);
    ++published;
  };
  std::uint64_t counted = 0;
  for (std::int64_t now_us = 0; now_us < 2000000; now_us += 1000) {
    const std::int64_t step_us = now_us >= 1000000 ? kHourUs : 0;
    for (int i = 0; i < kPerMillisecond; ++i) {
      publish(first, kStartUs + now_us + i, now_us);
      publish(stepped, kStartUs - step_us + now_us + i, now_us);
    }
    counted += accountant.MergeOnce(order, now_us);
    for (PacketLane* lane : order) {
      if (const CapturedPacket* front = lane->Queue().Front()) {
        ASSERT_GE(front->handed_us, now_us - kHoldUs - 100000) << now_us;
      }
    }
  }
  EXPECT_GE(counted, published - 2 * kPerMillisecond * (kHoldUs / 1000 + 1));
  EXPECT_EQ(ledger.Snapshot().rules[0].total_packets, counted);
}

}  // namespace
}  // namespace ferlux

namespace ferlux {
namespace {

// Two replayed interfaces fed from this thread until both have ended and
// every packet is counted. Packet k of a lane is the UDP datagram numbered
// number_of(lane, k) (equal numbers: copies of one packet), captured at
// time_of(lane, k). Returns the largest memory the repeat window held.
template <typename Number, typename Time>
std::size_t ReplayTwo(Accountant& accountant, std::uint64_t per_lane, Number number_of,
                      Time time_of) {
  static const testing::Bytes bytes = testing::Ipv4Packet({.protocol = 17, .payload = 24});
  Packet base;
  EXPECT_TRUE(ReadIpv4Packet(bytes, 66, base));
  PacketLane first(false, 4096), second(false, 4096);
  PacketLane* lanes[] = {&first, &second};
  std::uint64_t next[2] = {0, 0};
  std::size_t most_memory = 0;
  accountant.SetSeveralOrigins(true);
  for (;;) {
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      CapturedPacket* slot;
      while (next[lane] < per_lane && (slot = lanes[lane]->Queue().SlotToWrite()) != nullptr) {
        slot->packet = base;
        const std::uint64_t n = number_of(lane, next[lane]);
        std::memcpy(slot->packet.payload.data() + 8, &n, sizeof n);
        slot->signature = PacketSignature(slot->packet);
        slot->timestamp_us = time_of(lane, next[lane]);
        slot->interface = static_cast<std::uint8_t>(lane);
        slot->origin = lane;
        lanes[lane]->Queue().Publish();
        ++next[lane];
      }
      if (next[lane] == per_lane) lanes[lane]->ended.store(true);
    }
    accountant.MergeOnce(lanes, 0);
    most_memory = std::max(most_memory, accountant.WindowMemoryBytes());
    if (first.ended && second.ended && first.Queue().Empty() && second.Queue().Empty()) break;
  }
  return most_memory;
}

std::shared_ptr<const RuleSet> CountEverything() {
  RuleList list;
  list.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return RuleSet::Compile(list);
}

// The most resident memory of this process so far, in bytes.
std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Sanitizers keep shadow memory and freed blocks: resident memory says
// nothing of the service's own there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

constexpr std::int64_t kStartUs = 1700000000000000;

// The same traffic captured on two interfaces whose clocks are about a year
// apart (a whole number of 2^32 units of 64 µs, where a wrapping time would
// take the copies for repeats): every packet counts once on each, and the
// window holds one base's packets at a time.
TEST(AccountingReplayTest, FarApartTimeBasesCountEveryPacketOnEach) {
  constexpr std::int64_t kApartUs = 115 * (std::int64_t{1} << 38);
  constexpr std::uint64_t kPackets = 100000;  // one every 20 µs: 2 s of each
  const struct {
    std::int64_t apart_us;
    std::uint64_t skipped;
  } cases[] = {{kApartUs, 0}, {-kApartUs, 0}, {5, kPackets}};
  for (const auto& c : cases) {
    Ledger ledger(CountEverything(), 2);
    Accountant accountant(ledger, {}, false);
    const auto number = [](std::uint32_t, std::uint64_t k) { return k; };
    const auto time = [&](std::uint32_t lane, std::uint64_t k) {
      return kStartUs + (lane == 1 ? c.apart_us : 0) + static_cast<std::int64_t>(k) * 20;
    };
    ReplayTwo(accountant, kPackets, number, time);
    const CounterSnapshot counts = ledger.Snapshot();
    EXPECT_EQ(counts.rules[0].total_packets, 2 * kPackets - c.skipped) << c.apart_us;
    EXPECT_EQ(counts.accounting.repeats_skipped, c.skipped) << c.apart_us;
    // A second (and the margin) of one base: 56,250 packets.
    EXPECT_LE(accountant.HighestWindowSize(), 60000u) << c.apart_us;
  }
}

// Packets of equal capture time go in interface order: of a packet and its
// copy captured at the same time, the copy on the later interface is the
// one skipped.
TEST(AccountingMergeTest, EqualCaptureTimesGoInInterfaceOrder) {
  RuleList list;
  for (std::uint8_t interface : {0, 1}) {
    list.AppendRule(true, false, InterfaceRefs{interface}, "", 0, 0, 0, 0, {}, {});
  }
  Ledger ledger(RuleSet::Compile(list), 2);
  Accountant accountant(ledger, {}, false);
  const auto number = [](std::uint32_t, std::uint64_t k) { return k; };
  const auto time = [](std::uint32_t, std::uint64_t k) {
    return kStartUs + static_cast<std::int64_t>(k) * 10;
  };
  ReplayTwo(accountant, 1000, number, time);
  const CounterSnapshot counts = ledger.Snapshot();
  EXPECT_EQ(counts.rules[0].total_packets, 1000u);
  EXPECT_EQ(counts.rules[1].total_packets, 0u);
  EXPECT_EQ(counts.accounting.repeats_skipped, 1000u);
}

// A replay whose frames all carry time 0 beside another: one instant holds
// them all, up to the cap, and every frame is counted.
TEST(AccountingReplayTest, ZeroTimestampsFillTheWindowUpToItsCapAndAllAreCounted) {
  constexpr std::uint64_t kFrames = 2000000;
  Ledger ledger(CountEverything(), 2);
  Accountant accountant(ledger, {}, false, 8);
  const auto number = [](std::uint32_t lane, std::uint64_t k) { return k << 1 | lane; };
  const auto time = [](std::uint32_t lane, std::uint64_t k) {
    return lane == 0 ? 0 : kStartUs + static_cast<std::int64_t>(k);
  };
  const std::size_t most_memory = ReplayTwo(accountant, kFrames, number, time);
  const CounterSnapshot counts = ledger.Snapshot();
  EXPECT_EQ(counts.rules[0].total_packets, 2 * kFrames);
  EXPECT_GT(counts.accounting.window_overflow, kFrames / 2);
  EXPECT_LE(most_memory, std::size_t{8} << 20);
  if (kResidentMemoryTells) {
    EXPECT_LT(PeakResidentBytes(), std::size_t{48} << 20);
  }
}

// Ten million packets a second of capture time against a cap of 8 MiB:
// counting goes on, the overflow count rises, memory stays under the cap.
TEST(AccountingReplayTest, ARateBeyondTheCapKeepsCountingWithOverflowsRising) {
  constexpr std::uint64_t kPackets = 500000;
  Ledger ledger(CountEverything(), 2);
  Accountant accountant(ledger, {}, false, 8);
  const auto number = [](std::uint32_t lane, std::uint64_t k) { return k << 1 | lane; };
  const auto time = [](std::uint32_t, std::uint64_t k) {
    return kStartUs + static_cast<std::int64_t>(k / 5);
  };
  std::uint64_t overflow_before = 0;
  std::size_t most_memory = 0;
  for (int half = 0; half < 2; ++half) {
    most_memory = std::max(most_memory, ReplayTwo(accountant, kPackets, number, time));
    const std::uint64_t overflow = ledger.Snapshot().accounting.window_overflow;
    EXPECT_GT(overflow, overflow_before) << half;
    overflow_before = overflow;
  }
  EXPECT_EQ(ledger.Snapshot().rules[0].total_packets, 4 * kPackets);
  EXPECT_LE(most_memory, std::size_t{8} << 20);
  if (kResidentMemoryTells) {
    EXPECT_LT(PeakResidentBytes(), std::size_t{8 + 64} << 20);
  }
}

}  // namespace
}  // namespace ferlux
