// One frame through the capture loop's steps: decoding into the packet
// value, classification, and the debug line that shows the result.
#include "capture/capture_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/ipspy.h"
#include "rules/rule_set.h"

namespace ferlux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ethernet, then an IPv4 header without options and the first transport
// bytes; total length and identification as the wire has them.
Bytes EthernetFrame(std::uint8_t protocol, const char* src, const char* dst, std::uint8_t b20,
                    std::uint8_t b21, std::uint8_t b22, std::uint8_t b23,
                    std::uint16_t total_length, std::uint8_t id0, std::uint8_t id1) {
  Bytes frame(14 + total_length, 0);
  frame[12] = 0x08;
  std::uint8_t* ip = frame.data() + 14;
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total_length >> 8);
  ip[3] = static_cast<std::uint8_t>(total_length);
  ip[4] = id0;
  ip[5] = id1;
  ip[9] = protocol;
  const std::uint32_t source = inet_addr(src);
  const std::uint32_t destination = inet_addr(dst);
  std::memcpy(ip + 12, &source, 4);
  std::memcpy(ip + 16, &destination, 4);
  ip[20] = b20;
  ip[21] = b21;
  ip[22] = b22;
  ip[23] = b23;
  return frame;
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
  std::string Count(Bytes frame, std::uint16_t link_type = kLinkEthernet, bool copy = false) {
    CapturedPacket captured;
    if (!DecodeCapturedFrame(frame, link_type, static_cast<std::uint16_t>(frame.size()), 5, 0, 0,
                             captured)) {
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
  const Bytes query = EthernetFrame(17, "10.1.1.5", "10.1.1.1", 0, 137, 0, 53, 61, 0x00, 0x01);
  EXPECT_EQ(Count(query), "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc");
  EXPECT_EQ(Count(query, kLinkEthernet, true),
            "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 skip");
  EXPECT_EQ(counted_, 75u);
  EXPECT_EQ(Count(EthernetFrame(6, "192.168.1.10", "255.255.255.255", 0xFF, 0xFF, 0x80, 0x00, 40,
                                0x34, 0x12)),
            "lan0: 192.168.1.10:65535 -> 255.255.255.255:32768 len: 40/54 id: 4660 not calc");
}

TEST_F(CountFrameTest, IcmpShowsCodeAsSourcePortAndTypeAsDestinationPort) {
  EXPECT_EQ(Count(EthernetFrame(1, "10.0.0.1", "10.0.0.2", 8, 0, 0xF7, 0xFF, 84, 1, 0)),
            "lan0: 10.0.0.1:0 -> 10.0.0.2:8 len: 84/98 id: 1 not calc");
  EXPECT_EQ(Count(EthernetFrame(1, "10.0.0.2", "10.0.0.1", 3, 1, 0xFC, 0xFD, 56, 2, 0)),
            "lan0: 10.0.0.2:1 -> 10.0.0.1:3 len: 56/70 id: 2 not calc");
}

TEST_F(CountFrameTest, FramesThatAreNotDecodedReachNoRule) {
  Bytes arp = EthernetFrame(17, "10.1.1.5", "10.1.1.1", 0, 137, 0, 53, 61, 9, 9);
  arp[13] = 0x06;
  EXPECT_EQ(Count(arp), "<dropped>");
  EXPECT_EQ(
      Count(EthernetFrame(17, "10.1.1.5", "10.1.1.1", 0, 137, 0, 53, 61, 9, 9), kLinkNotDecoded),
      "<dropped>");
  EXPECT_EQ(counted_, 0u);
}

TEST_F(CountFrameTest, OriginIsTheLinkOnADeviceThatCapturesSeveral) {
  const Bytes query = EthernetFrame(17, "10.1.1.5", "10.1.1.1", 0, 137, 0, 53, 61, 0x00, 0x01);
  CapturedPacket seen_on_3;
  CapturedPacket seen_on_4;
  CapturedPacket plain;
  ASSERT_TRUE(DecodeCapturedFrame(query, kLinkEthernet, 75, 1, 3, 2, seen_on_3));
  ASSERT_TRUE(DecodeCapturedFrame(query, kLinkEthernet, 75, 1, 4, 2, seen_on_4));
  ASSERT_TRUE(DecodeCapturedFrame(query, kLinkEthernet, 75, 1, 0, 2, plain));
  EXPECT_NE(seen_on_3.origin, seen_on_4.origin);
  EXPECT_EQ(plain.origin, 2u);
  EXPECT_EQ(seen_on_3.interface, 2);
  EXPECT_EQ(seen_on_3.signature, seen_on_4.signature);
}

}  // namespace
}  // namespace ferlux
