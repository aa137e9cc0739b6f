// One frame through the capture loop's steps: decoding into the packet
// value, classification, and the debug line that shows the result.
#include "capture/capture_thread.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/ipspy.h"
#include "rules/rule_set.h"
#include "support/run_state.h"
#include "tests/harness/packets.h"
#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

using testing::Bytes;

// Ethernet, then an IPv4 packet of total_length bytes whose ports (ICMP: type
// and code) follow the header.
Bytes EthernetFrame(testing::Ipv4Spec shape, std::uint16_t total_length) {
  shape.ports_only = true;
  shape.payload = total_length - 20u;
  return testing::EthernetFrame(testing::Ipv4Packet(shape));
}

Bytes NameQuery(std::uint16_t id) { return testing::EthernetFrame(testing::NameQuery(id)); }

// An ICMP message of type and code, total_length bytes of IPv4.
Bytes IcmpFrame(const char* src, const char* dst, std::uint8_t type, std::uint8_t code,
                std::uint16_t id, std::uint16_t total_length) {
  return EthernetFrame(
      {.src = src, .dst = dst, .protocol = 1, .src_port = code, .dst_port = type, .id = id},
      total_length);
}

class CountFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Name service to port 53, counted with its link header.
    const PortList any_udp = {kPortUdp | 5, 0, 0, 0xFF, 0xFF, 0};
    const PortList port_53 = {kPortUdp | 3, 0, 53, 0};
    RuleList rules;
    rules.AppendRule(true, true, {}, "dns", 0, 0, 0, 0, any_udp, port_53);
    rules_ = RuleSet::Compile(rules);
  }

  // The debug line of the frame as counted (or as the copy of a packet
  // counted elsewhere); "<dropped>" when it is not decoded.
  std::string Count(Bytes frame, int link_type = DLT_EN10MB, bool copy = false) {
    CapturedPacket captured;
    if (DecodeCapturedFrame(frame, link_type, static_cast<std::uint32_t>(frame.size()), 5, 0, 0,
                            captured) != DropReason::kNone) {
      return "<dropped>";
    }
    EXPECT_EQ(captured.signature, PacketSignature(captured.packet));
    EXPECT_EQ(captured.timestamp_us, 5);
    MatchResult result = MatchResult::kSkipped;
    if (!copy) {
      result = rules_->Classify(captured.packet, 0,
                                [&](std::size_t, std::uint32_t length) { counted_ += length; })
                   ? MatchResult::kCounted
                   : MatchResult::kNotCounted;
    }
    std::string line;
    FormatDebugLine(line, "lan0", captured.packet, result);
    return line;
  }

  std::shared_ptr<const RuleSet> rules_;
  std::uint64_t counted_ = 0;
};

TEST_F(CountFrameTest, DebugLinesShowAddressesPortsLengthsIdentificationAndResult) {
  const Bytes query = NameQuery(0x0001);
  EXPECT_EQ(Count(query), "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc");
  EXPECT_EQ(Count(query, DLT_EN10MB, true),
            "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 skip");
  EXPECT_EQ(counted_, 75u);
  EXPECT_EQ(Count(EthernetFrame({.src = "192.168.1.10",
                                 .dst = "255.255.255.255",
                                 .src_port = 0xFFFF,
                                 .dst_port = 0x8000,
                                 .id = 0x3412},
                                40)),
            "lan0: 192.168.1.10:65535 -> 255.255.255.255:32768 len: 40/54 id: 4660 not calc");
}

TEST_F(CountFrameTest, IcmpShowsCodeAsSourcePortAndTypeAsDestinationPort) {
  EXPECT_EQ(Count(IcmpFrame("10.0.0.1", "10.0.0.2", 8, 0, 0x0100, 84)),
            "lan0: 10.0.0.1:0 -> 10.0.0.2:8 len: 84/98 id: 1 not calc");
  EXPECT_EQ(Count(IcmpFrame("10.0.0.2", "10.0.0.1", 3, 1, 0x0200, 56)),
            "lan0: 10.0.0.2:1 -> 10.0.0.1:3 len: 56/70 id: 2 not calc");
}

TEST_F(CountFrameTest, FramesThatAreNotDecodedReachNoRule) {
  Bytes arp = NameQuery(0x0909);
  arp[13] = 0x06;
  EXPECT_EQ(Count(arp), "<dropped>");
  EXPECT_EQ(Count(NameQuery(0x0909), DLT_FDDI), "<dropped>");
  EXPECT_EQ(counted_, 0u);
}

TEST_F(CountFrameTest, OriginIsTheLinkOnADeviceThatCapturesSeveral) {
  const Bytes query = NameQuery(0x0001);
  CapturedPacket seen_on_3;
  CapturedPacket seen_on_4;
  CapturedPacket plain;
  ASSERT_EQ(DecodeCapturedFrame(query, DLT_EN10MB, 75, 1, 3, 2, seen_on_3), DropReason::kNone);
  ASSERT_EQ(DecodeCapturedFrame(query, DLT_EN10MB, 75, 1, 4, 2, seen_on_4), DropReason::kNone);
  ASSERT_EQ(DecodeCapturedFrame(query, DLT_EN10MB, 75, 1, 0, 2, plain), DropReason::kNone);
  EXPECT_NE(seen_on_3.origin, seen_on_4.origin);
  EXPECT_EQ(plain.origin, 2u);
  EXPECT_EQ(seen_on_3.interface, 2);
  EXPECT_EQ(seen_on_3.signature, seen_on_4.signature);
}

// The thread as it runs: a replayed file whose last record is cut off hands
// over every whole frame in order, stamped with its hand-over time, counts
// one read error, ends its lane, and the thread stops when asked.
TEST(CaptureThreadTest, AReplayIsHandedOverThenEndsAtItsDamageAndTheThreadStopsWhenAsked) {
  constexpr int kFrames = 100;
  testing::TempDir dir;
  const std::string path = dir.File("cut.pcap");
  std::vector<testing::PcapRecord> records;
  for (int n = 0; n < kFrames; ++n) {
    records.push_back(
        {.data = NameQuery(static_cast<std::uint16_t>(n)), .timestamp_us = 1700000000000000 + n});
  }
  testing::WritePcap(path, testing::kLinkEthernet, records);
  {
    std::ofstream cut(path, std::ios::binary | std::ios::app);
    cut.write("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);  // half a record header
  }
  setenv("IPSPY_FILE_cut", path.c_str(), 1);
  std::int32_t handle = -1;
  ASSERT_EQ(IpSpyInit(handle, "cut"), kIpSpyOk);
  TheInterfaceTable.entries = {{.name = "cut", .handle = handle}};

  PacketLane lane(false, 16);
  InterfaceCounters counters;
  std::atomic<bool> stop{false};
  std::thread capture(CaptureThread, CaptureSocket{0, handle}, std::ref(lane), std::ref(counters),
                      std::cref(stop));
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const CapturedPacket* packet = lane.Queue().Front()) {
      EXPECT_EQ(packet->timestamp_us, 1700000000000000 + received);
      EXPECT_NE(packet->handed_us, 0);
      lane.Queue().Pop();
      ++received;
    } else if (lane.ended.load()) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  EXPECT_TRUE(lane.ended.load());
  stop = true;
  capture.join();
  EXPECT_EQ(received, kFrames);
  EXPECT_EQ(counters.frames_read.load(), std::uint64_t{kFrames});
  EXPECT_EQ(counters.read_errors.load(), 1u);
  EXPECT_EQ(ThreadCount.load(), 0);
  ResetRunState();
}

}  // namespace
}  // namespace ferlux
