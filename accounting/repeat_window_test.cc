#include "accounting/repeat_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "support/siphash.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using testing::Bytes;

constexpr std::int64_t kStartUs = 1700000000000000;

Packet Decoded(const Bytes& bytes) {
  Packet packet;
  EXPECT_TRUE(ReadIpv4Packet(bytes, static_cast<std::uint16_t>(bytes.size() + 14), packet));
  return packet;
}

// Packet n of a stream: a UDP datagram whose data begins with n.
Packet Numbered(std::uint64_t n) {
  static const Packet base = Decoded(testing::Ipv4Packet({.protocol = 17, .payload = 24}));
  Packet packet = base;
  std::memcpy(packet.payload.data() + 8, &n, sizeof n);
  return packet;
}

bool See(RepeatWindow& window, const Packet& packet, std::int64_t timestamp_us,
         std::uint32_t origin) {
  return window.SeenElsewhereOrRecord(packet, PacketSignature(packet), timestamp_us, origin);
}

TEST(RepeatWindowTest, ACopyFromAnotherInterfaceIsSkippedWithinOneSecondEitherWay) {
  const Packet packet = Numbered(1);
  const struct {
    std::int64_t copy_after_us;
    bool skipped;
  } cases[] = {
      {1, true},       {999999, true},   {1000000, true},   {1000001, false},
      {-500000, true}, {-1000000, true}, {-1000001, false}, {3600LL * 1000000, false},
  };
  for (const auto& c : cases) {
    RepeatWindow window;
    ASSERT_FALSE(See(window, packet, kStartUs, 0));
    EXPECT_EQ(See(window, packet, kStartUs + c.copy_after_us, 1), c.skipped) << c.copy_after_us;
  }
}

TEST(RepeatWindowTest, IdenticalPacketsOnOneInterfaceAreAllCountedAndKeptLonger) {
  RepeatWindow window;
  const Packet reset = Numbered(7);  // a TCP reset sent twice
  EXPECT_FALSE(See(window, reset, kStartUs, 0));
  EXPECT_FALSE(See(window, reset, kStartUs + 900000, 0));
  // A second and a half after the first, within a second of the second.
  EXPECT_TRUE(See(window, reset, kStartUs + 1500000, 1));
  EXPECT_EQ(window.Size(), 1u);
}

TEST(RepeatWindowTest, ARoutedCopyIsSkippedAndDistinctPacketsThatShareAnIdentificationAreNot) {
  RepeatWindow window;
  const Bytes received =
      testing::Ipv4Packet({.id = 0x4711, .tos = 0, .ttl = 64, .checksum = 0x1111, .payload = 40});
  const Bytes forwarded = testing::Ipv4Packet(
      {.id = 0x4711, .tos = 0x10, .ttl = 63, .checksum = 0x2222, .payload = 40});
  EXPECT_FALSE(See(window, Decoded(received), kStartUs, 0));
  EXPECT_TRUE(See(window, Decoded(forwarded), kStartUs + 10, 1));

  const std::vector<Bytes> distinct = {
      // Hosts that send identification 0 on every unfragmented datagram.
      testing::Ipv4Packet({.src_port = 40000, .id = 0, .payload = 40}),
      testing::Ipv4Packet({.src_port = 40001, .id = 0, .payload = 40}),
      testing::Ipv4Packet({.src_port = 40000, .id = 0, .payload = 40, .fill = 1}),
      // A reply that echoes its request: addresses and ports swapped.
      testing::Ipv4Packet({.src = "10.0.0.1",
                           .dst = "10.0.0.2",
                           .protocol = 17,
                           .src_port = 7,
                           .dst_port = 7,
                           .id = 99,
                           .payload = 40,
                           .fill = 0x5A}),
      testing::Ipv4Packet({.src = "10.0.0.2",
                           .dst = "10.0.0.1",
                           .protocol = 17,
                           .src_port = 7,
                           .dst_port = 7,
                           .id = 99,
                           .payload = 40,
                           .fill = 0x5A}),
      // The fragments of one datagram: the fragment word tells them apart.
      testing::Ipv4Packet({.id = 7, .fragment = 0x2000, .payload = 1480}),
      testing::Ipv4Packet({.id = 7, .fragment = 0x2000 | 185, .payload = 1480, .fill = 3}),
      testing::Ipv4Packet({.id = 7, .fragment = 370, .payload = 1480, .fill = 3}),
  };
  std::uint32_t origin = 0;
  for (const Bytes& bytes : distinct) {
    // On alternate interfaces, as the copies of one packet would be.
    EXPECT_FALSE(See(window, Decoded(bytes), kStartUs + 20, origin ^= 1));
  }
}

// Packets are the same only if their signed fields are: a signature that
// meets another's makes no repeat.
TEST(RepeatWindowTest, EqualSignaturesOfDistinctPacketsAreNoRepeat) {
  RepeatWindow window;
  constexpr std::uint64_t kShared = 0x0123456789ABCDEFull;
  EXPECT_FALSE(window.SeenElsewhereOrRecord(Numbered(1), kShared, kStartUs, 0));
  EXPECT_FALSE(window.SeenElsewhereOrRecord(Numbered(2), kShared, kStartUs + 1, 1));
  EXPECT_TRUE(window.SeenElsewhereOrRecord(Numbered(1), kShared, kStartUs + 2, 1));
  EXPECT_TRUE(window.SeenElsewhereOrRecord(Numbered(2), kShared, kStartUs + 3, 0));
}

// A flood chosen against a key the sender guessed (here the all-zero key,
// as a hash of fixed constants would have): packets whose signatures under
// that key share their top bits, so that they would all meet in one
// thirty-second of any index. 50 k of them a second for 5 s of capture time
// beside 10 k ordinary packets a second cost the window's index no more than
// twice what as many ordinary packets cost; the same flood under the key it
// was chosen for costs many times more, which is what the test would see
// if the window's key could be guessed.
TEST(RepeatWindowTest, AFloodChosenAgainstAGuessedKeyCostsAsMuchAsOrdinaryPackets) {
  constexpr std::size_t kChosen = 250000;
  constexpr std::size_t kOrdinary = 50000;
  constexpr std::int64_t kGapUs = 5000000 / static_cast<std::int64_t>(kChosen + kOrdinary);
  const SipKey guessed{};
  const auto guessed_signature = [&guessed](const Packet& packet) {
    SignedFields fields;
    PackSignedFields(packet, fields);
    return SipHash13(guessed, fields.View());
  };
  std::vector<Packet> chosen, ordinary;
  for (std::uint64_t n = 0; chosen.size() < kChosen; ++n) {
    const Packet packet = Numbered(n);
    if (guessed_signature(packet) >> 59 == 0) chosen.push_back(packet);
  }
  for (std::uint64_t n = 0; ordinary.size() < kChosen + kOrdinary; ++n) {
    ordinary.push_back(Numbered(n | std::uint64_t{1} << 63));
  }
  // One packet in six ordinary, the rest from flood (or, to compare with,
  // ordinary ones too); every packet on one of two interfaces.
  const auto buckets_read = [&](const std::vector<Packet>& flood, bool under_guessed_key,
                                std::size_t packets) {
    RepeatWindow window;
    std::size_t next_flood = 0, next_ordinary = 0;
    for (std::size_t i = 0; i < packets; ++i) {
      const Packet& packet = i % 6 == 0 ? ordinary[next_ordinary++] : flood[next_flood++];
      const std::uint64_t signature =
          under_guessed_key ? guessed_signature(packet) : PacketSignature(packet);
      EXPECT_FALSE(window.SeenElsewhereOrRecord(packet, signature,
                                                kStartUs + static_cast<std::int64_t>(i) * kGapUs,
                                                static_cast<std::uint32_t>(i % 2)));
    }
    return static_cast<double>(window.BucketsRead());
  };
  std::vector<Packet> ordinary_flood(ordinary.begin() + kOrdinary, ordinary.end());
  EXPECT_LE(buckets_read(chosen, false, kChosen + kOrdinary),
            2 * buckets_read(ordinary_flood, false, kChosen + kOrdinary));
  // The first tenth of a second is enough to see the flood work.
  constexpr std::size_t kShort = (kChosen + kOrdinary) / 50;
  EXPECT_GT(buckets_read(chosen, true, kShort), 10 * buckets_read(ordinary_flood, false, kShort));
}

// The reference the window is held to: the last time and origin of every
// packet, by its number.
class Model {
 public:
  explicit Model(std::int64_t window_us) : window_us_(window_us) {}
  bool SeenElsewhereOrRecord(std::uint64_t n, std::int64_t timestamp_us, std::uint32_t origin) {
    auto found = last_.find(n);
    if (found != last_.end()) {
      const std::int64_t age = timestamp_us - found->second.first;
      if (age <= window_us_ && age >= -window_us_ && found->second.second != origin) return true;
    }
    last_[n] = {timestamp_us, origin};
    return false;
  }

 private:
  const std::int64_t window_us_;
  std::map<std::uint64_t, std::pair<std::int64_t, std::uint32_t>> last_;
};

// How the signatures of a sequence are chosen.
enum class Signatures {
  kKeyed,     // as captured
  kOneRun,    // all but a few bits equal: one run of slots in the index
  kWrapping,  // homes at the end of the index, so runs wrap round to its start
};

struct Sequence {
  const char* name;
  Signatures signatures;
  std::uint64_t distinct;  // packets drawn from this many
  int burst;               // packets at most at one time, which makes the index grow and shrink
};

// Random sequences against the model: copies on other origins within and
// past the window, the same packet again on its own origin, bursts that grow
// the index and quiet times that shrink it, capture time that wavers back by
// less than the margin the window keeps.
TEST(RepeatWindowTest, AgreesWithTheModelOnRandomAndAdversarialSequences) {
  constexpr std::int64_t kWindowUs = 1000;
  const Sequence sequences[] = {
      {"random", Signatures::kKeyed, 5000, 1},
      {"bursts", Signatures::kKeyed, 50000, 3000},
      {"one run", Signatures::kOneRun, 3000, 200},
      {"wrapping", Signatures::kWrapping, 3000, 200},
  };
  for (const Sequence& sequence : sequences) {
    std::mt19937_64 random(42);
    RepeatWindow window(kDefaultRepeatMemoryMiB, kWindowUs);
    Model model(kWindowUs);
    std::int64_t now_us = kStartUs;
    std::size_t most_slots = 0;
    int mismatches = 0;
    for (int i = 0; i < 150000 && mismatches < 5; ++i) {
      const int burst = static_cast<int>(random() % sequence.burst) + 1;
      if (random() % burst == 0) now_us += static_cast<std::int64_t>(random() % 40);
      if (random() % 5000 == 0) now_us += 20 * kWindowUs;  // quiet: the index shrinks
      const std::int64_t wavering = static_cast<std::int64_t>(random() % (kWindowUs / 10));
      const std::int64_t timestamp_us = now_us - wavering;
      const std::uint64_t n = random() % sequence.distinct;
      const auto origin = static_cast<std::uint32_t>(random() % 3);
      const Packet packet = Numbered(n);
      std::uint64_t signature = PacketSignature(packet);
      if (sequence.signatures == Signatures::kOneRun) {
        signature = (0x80000000ull + (n & 0x7)) << 32;
      } else if (sequence.signatures == Signatures::kWrapping) {
        signature = (0xFFFFFFF0ull + (n & 0xF)) << 32;
      }
      const bool expected = model.SeenElsewhereOrRecord(n, timestamp_us, origin);
      const bool seen = window.SeenElsewhereOrRecord(packet, signature, timestamp_us, origin);
      if (seen != expected) {
        ++mismatches;
        ADD_FAILURE() << sequence.name << ": packet " << i << " (" << n << " from " << origin
                      << ") " << (seen ? "skipped" : "counted");
      }
      most_slots = std::max(most_slots, window.TableSlots());
    }
    if (sequence.burst > 1000) {
      EXPECT_GT(most_slots, 4096u) << sequence.name << ": the index never grew";
    }
  }
}

TEST(RepeatWindowTest, MemoryFollowsThePacketRateBothWays) {
  constexpr std::int64_t kWindowUs = 100000;
  RepeatWindow window(kDefaultRepeatMemoryMiB, kWindowUs);
  constexpr std::int64_t kEndUs = 3 * kWindowUs;
  for (std::int64_t t = 0; t < kEndUs; ++t) ASSERT_FALSE(See(window, Numbered(t), t, 0));
  // One packet a µs: the records of a window (and of the margin it keeps),
  // at most two slots each.
  EXPECT_GE(window.HighestSize(), 100000u);
  EXPECT_LE(window.HighestSize(), 113000u);
  EXPECT_LE(window.TableSlots(), 2 * 113000u);
  const std::size_t busy_bytes = window.MemoryBytes();
  // Quiet: the idle rounds give the room back, a bounded step at a time.
  for (int round = 0; round < 100; ++round) window.Advance(kEndUs + 2 * kWindowUs);
  EXPECT_EQ(window.Size(), 0u);
  EXPECT_EQ(window.TableSlots(), RepeatWindow::kLeastTableSlots);
  EXPECT_LT(window.MemoryBytes(), busy_bytes / 10);
  EXPECT_EQ(window.Overflows(), 0u);
}

// Capture time that jumps (a stepped clock, replays whose time bases differ
// by years): records far from the new time leave, so memory stays as for
// one base, and nothing is taken for a copy across the jump.
TEST(RepeatWindowTest, AJumpingCaptureClockKeepsMemoryAsForOneBase) {
  constexpr std::int64_t kYearUs = 365LL * 86400 * 1000000;
  const std::int64_t bases[] = {kStartUs, kStartUs + 10 * kYearUs, kStartUs - 3600LL * 1000000, 0};
  RepeatWindow window(kDefaultRepeatMemoryMiB, 1000);
  std::uint32_t origin = 0;
  for (const std::int64_t base : bases) {
    origin ^= 1;
    for (std::int64_t t = 0; t < 20000; ++t) {
      // The same packets on every base, each time from the other origin.
      ASSERT_FALSE(See(window, Numbered(t), base + t, origin)) << base << " " << t;
    }
    EXPECT_LE(window.Size(), 1300u) << base;
  }
  EXPECT_EQ(window.Overflows(), 0u);
}

// At the cap the oldest records go first and each counts as an overflow;
// the newest are still found; memory stays under the cap.
TEST(RepeatWindowTest, AtItsCapTheOldestRecordsGoFirst) {
  RepeatWindow window(1);
  constexpr std::uint64_t kPackets = 100000;
  for (std::uint64_t n = 0; n < kPackets; ++n) {
    ASSERT_FALSE(See(window, Numbered(n), 0, 0));  // all at one instant
    ASSERT_LE(window.MemoryBytes(), 1u << 20);
  }
  EXPECT_GT(window.Overflows(), kPackets / 2);
  EXPECT_GT(window.Size(), 5000u);
  EXPECT_EQ(window.Overflows() + window.Size(), kPackets);
  EXPECT_FALSE(See(window, Numbered(0), 0, 1));
  EXPECT_TRUE(See(window, Numbered(kPackets - 1), 0, 1));
  EXPECT_TRUE(See(window, Numbered(kPackets - 1000), 0, 1));
}

}  // namespace
}  // namespace ferlux
