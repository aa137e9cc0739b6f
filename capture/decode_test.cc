// Locating the IPv4 header behind every kind of link header, and preparing
// it for matching.
#include "capture/decode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/ipspy.h"

namespace ferlux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 24 bytes of an IPv4 header and ports: what matching reads.
Bytes IpStart() {
  // 20 bytes of header without options, then two 16-bit ports at offsets 20 and 22.
  Bytes ip(24, 0);
  // Version 4 and a header length of five 32-bit words, 20 bytes, so the ports start at offset 20.
  ip[0] = 0x45;
  // Protocol 17 is UDP; the ICMP test overwrites this byte with 1.
  ip[9] = 17;
  return ip;
}

// Takes link by value, so the shared constants below stay unchanged when a case appends to its
// copy.
Bytes Join(Bytes link, const Bytes& rest) {
  link.insert(link.end(), rest.begin(), rest.end());
  return link;
}

// drop must not exceed the frame's size, or the unsigned subtraction wraps to a huge length.
Bytes Cut(Bytes frame, std::size_t drop) {
  frame.resize(frame.size() - drop);
  return frame;
}

// The three Ethernet headers differ only in bytes 12 and 13, the EtherType, so that field alone
// decides between offset 14 and a drop.
const Bytes kEthernetIp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
const Bytes kEthernetArp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x06};
const Bytes kEthernetIpv6 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x86, 0xDD};
// Token ring: access control, frame control, two addresses, then LLC/SNAP.
const Bytes kTokenRingStart = {0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The EtherType sits at bytes 6 and 7. Behind the 14 bytes of kTokenRingStart that is offset 20,
// and the IP header follows at 22.
const Bytes kSnapIp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
const Bytes kSnapArp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06};

// One row of the table below. name becomes part of the test's name, so it must be unique there and
// made of characters GoogleTest accepts.
struct FrameCase {
  std::string name;
  std::uint16_t link_type;
  Bytes frame;
  std::size_t offset;  // kFrameDropped: dropped
};

class LocateIpHeaderTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LocateIpHeaderTest, FindsTheHeaderOrDropsTheFrame) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(LocateIpHeader(c.link_type, c.frame).offset, c.offset);
}

// Many rows sit just beside a limit. Cutting one byte from IpStart leaves 23 of the 24 needed; 13
// Ethernet bytes hold half an EtherType; 0x40 is one above the highest first protocol byte PPP
// accepts. TokenRingSnapCutShort has 14 + 7 = 21 bytes, so the EtherType at 20 lacks its second
// byte. The 0x42 filler contains no AA AA pair, so that search runs to the end of the frame.
INSTANTIATE_TEST_SUITE_P(
    Table, LocateIpHeaderTest,
    ::testing::Values(
        FrameCase{"RawIp", kLinkRawIp, IpStart(), 0},
        FrameCase{"RawIpTooShort", kLinkRawIp, Cut(IpStart(), 1), kFrameDropped},
        FrameCase{"Ethernet", kLinkEthernet, Join(kEthernetIp, IpStart()), 14},
        FrameCase{"EthernetTooShort", kLinkEthernet, Cut(Join(kEthernetIp, IpStart()), 1),
                  kFrameDropped},
        FrameCase{"EthernetHeaderOnly", kLinkEthernet, Bytes(13, 0), kFrameDropped},
        FrameCase{"EthernetArp", kLinkEthernet, Join(kEthernetArp, IpStart()), kFrameDropped},
        FrameCase{"EthernetIpv6", kLinkEthernet, Join(kEthernetIpv6, IpStart()), kFrameDropped},
        FrameCase{"SlipEnd", kLinkSlip, Join({0xC0}, IpStart()), 1},
        FrameCase{"SlipEscape", kLinkSlip, Join({0xDB}, IpStart()), 1},
        FrameCase{"SlipOther", kLinkSlip, Join({0x45}, IpStart()), kFrameDropped},
        FrameCase{"PppCompressed", kLinkPpp, Join({0x21}, IpStart()), 1},
        FrameCase{"PppFlagCompressed", kLinkPpp, Join({0x7E, 0x21}, IpStart()), 2},
        FrameCase{"PppAddressControl", kLinkPpp, Join({0xFF, 0x03, 0x00, 0x21}, IpStart()), 4},
        FrameCase{"PppFlagAddressControl", kLinkPpp,
                  Join({0x7E, 0xFF, 0x03, 0x00, 0x21}, IpStart()), 5},
        FrameCase{"PppEscapedControl", kLinkPpp, Join({0xFF, 0x7D, 0x23, 0x00, 0x21}, IpStart()),
                  5},
        FrameCase{"PppFlagEscapedControl", kLinkPppAlternative,
                  Join({0x7E, 0xFF, 0x7D, 0x23, 0x00, 0x21}, IpStart()), 6},
        FrameCase{"PppProtocolFirstByteTooHigh", kLinkPpp,
                  Join({0xFF, 0x03, 0x40, 0x21}, IpStart()), kFrameDropped},
        FrameCase{"PppOtherProtocol", kLinkPpp, Join({0xFF, 0x03, 0xC0, 0x21}, IpStart()),
                  kFrameDropped},
        FrameCase{"PppLcp", kLinkPppAlternative, Join({0xFF, 0x03, 0xC0, 0x21}, IpStart()),
                  kFrameDropped},
        FrameCase{"PppTooShort", kLinkPpp, Bytes{0xFF, 0x03, 0x00}, kFrameDropped},
        FrameCase{"TokenRingSnap", kLinkTokenRing, Join(Join(kTokenRingStart, kSnapIp), IpStart()),
                  22},
        FrameCase{"TokenRingSnapArp", kLinkTokenRing,
                  Join(Join(kTokenRingStart, kSnapArp), IpStart()), kFrameDropped},
        FrameCase{"TokenRingWithoutSnap", kLinkTokenRing, Join(kTokenRingStart, Bytes(32, 0x42)),
                  kFrameDropped},
        FrameCase{"TokenRingSnapCutShort", kLinkTokenRing,
                  Join(kTokenRingStart, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08}), kFrameDropped},
        FrameCase{"OtherLinkType", 113, IpStart(), kFrameDropped},
        FrameCase{"NotDecoded", kLinkNotDecoded, IpStart(), kFrameDropped},
        FrameCase{"Empty", kLinkEthernet, Bytes{}, kFrameDropped}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeFrameTest, ReadsLengthsAndPortsIntoThePacketValue) {
  Bytes ip = IpStart();
  // Two different bytes show a swapped read: big-endian gives 0x0102 (258), the other order
  // 0x0201.
  ip[2] = 0x01;
  ip[3] = 0x02;
  ip[20] = 0x00;
  ip[21] = 0x89;  // UDP ports stay as they are
  Packet packet;
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, ip, 300, packet));
  EXPECT_EQ(packet.total_length, 0x0102);
  // 300 is the length passed in, not the 258 of the IP header, so a mix-up of the two lengths
  // would show.
  EXPECT_EQ(packet.frame_length, 300);
  EXPECT_EQ(packet.src_port, 0x0089);
}

// Type and code are single bytes at 20 and 21. Read as a UDP port, the same bytes would give
// 0x030D; here they are split, and the later one becomes the source.
TEST(DecodeFrameTest, IcmpCodeBecomesTheSourcePortAndTypeTheDestinationPort) {
  Bytes ip = IpStart();
  ip[9] = 1;
  ip[20] = 3;     // type: destination unreachable
  ip[21] = 13;    // code
  // These two bytes lie where UDP has its destination port. Expecting dst_port 3 proves that they
  // are not read as one for ICMP.
  ip[22] = 0xAB;  // checksum
  ip[23] = 0xCD;
  Packet packet;
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, ip, 60, packet));
  EXPECT_EQ(packet.src_port, 13);
  EXPECT_EQ(packet.dst_port, 3);
}

TEST(DecodeFrameTest, FramesThatAreNotDecodedGiveNoPacket) {
  Bytes ip = IpStart();
  Packet packet;
  // The frame still has its full 24 bytes here, so only the link type can cause the refusal.
  EXPECT_FALSE(DecodeFrame(kLinkNotDecoded, ip, 60, packet));
  // One byte short of the minimum, now with a link type that has a decoder, so only the length can
  // cause the refusal.
  ip.resize(23);
  EXPECT_FALSE(DecodeFrame(kLinkRawIp, ip, 60, packet));
}

}  // namespace
}  // namespace ferlux
