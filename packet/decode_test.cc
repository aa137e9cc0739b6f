// Locating the IP header (IPv4 or IPv6) behind every kind of link header,
// and preparing it for matching.
#include "packet/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using testing::Bytes;

// 24 bytes of an IPv4 header and ports: what matching reads.
Bytes IpStart() { return testing::Ipv4Packet({.protocol = 17, .payload = 4, .ports_only = true}); }

Bytes Join(Bytes link, const Bytes& rest) {
  link.insert(link.end(), rest.begin(), rest.end());
  return link;
}

Bytes Cut(Bytes frame, std::size_t drop) {
  frame.resize(frame.size() - drop);
  return frame;
}

const Bytes kEthernetIp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
const Bytes kEthernetArp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x06};
const Bytes kEthernetIpv6 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x86, 0xDD};
// Token ring: access control, frame control, two addresses, then LLC/SNAP.
const Bytes kTokenRingStart = {0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kSnapIp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
const Bytes kSnapArp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06};

// 44 bytes of an IPv6 header and ports: what matching reads. Payload
// length 4, next header UDP.
Bytes Ipv6Start() {
  Bytes ip(44, 0);
  ip[0] = 0x60;
  ip[5] = 4;
  ip[6] = 17;
  return ip;
}

const Bytes kTag8100 = {0x81, 0x00, 0x00, 0x05};
const Bytes kTag88A8 = {0x88, 0xA8, 0x00, 0x64};
const Bytes kTag9100 = {0x91, 0x00, 0x00, 0x64};
const Bytes kAddresses = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2};
const Bytes kTypeIp = {0x08, 0x00};
const Bytes kTypeIpv6 = {0x86, 0xDD};

Bytes Tagged(std::initializer_list<Bytes> tags, const Bytes& type, const Bytes& ip) {
  Bytes frame = kAddresses;
  for (const Bytes& tag : tags) frame = Join(frame, tag);
  return Join(Join(frame, type), ip);
}

struct FrameCase {
  std::string name;
  std::uint16_t link_type;
  Bytes frame;
  std::size_t offset;  // kFrameDropped: dropped
  AddressFamily family = AddressFamily::kIpv4;
};

class LocateIpHeaderTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LocateIpHeaderTest, FindsTheHeaderOrDropsTheFrame) {
  const FrameCase& c = GetParam();
  const IpLocation location = LocateIpHeader(c.link_type, c.frame);
  EXPECT_EQ(location.offset, c.offset);
  if (c.offset != kFrameDropped) {
    EXPECT_EQ(location.family, c.family);
  }
}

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
        FrameCase{"EthernetIpv6TooShort", kLinkEthernet, Join(kEthernetIpv6, IpStart()),
                  kFrameDropped},
        FrameCase{"EthernetIpv6", kLinkEthernet, Join(kEthernetIpv6, Ipv6Start()), 14,
                  AddressFamily::kIpv6},
        FrameCase{"RawIpv6", kLinkRawIp, Ipv6Start(), 0, AddressFamily::kIpv6},
        FrameCase{"RawIpv6TooShort", kLinkRawIp, Cut(Ipv6Start(), 1), kFrameDropped},
        // VLAN tags in front of either family: one, two (802.1ad, and the
        // older 0x9100), but not three.
        FrameCase{"Vlan", kLinkEthernet, Tagged({kTag8100}, kTypeIp, IpStart()), 18},
        FrameCase{"VlanIpv6", kLinkEthernet, Tagged({kTag8100}, kTypeIpv6, Ipv6Start()), 18,
                  AddressFamily::kIpv6},
        FrameCase{"QinQ", kLinkEthernet, Tagged({kTag88A8, kTag8100}, kTypeIp, IpStart()), 22},
        FrameCase{"QinQIpv6", kLinkEthernet, Tagged({kTag88A8, kTag8100}, kTypeIpv6, Ipv6Start()),
                  22, AddressFamily::kIpv6},
        FrameCase{"DoubleTag9100", kLinkEthernet, Tagged({kTag9100, kTag8100}, kTypeIp, IpStart()),
                  22},
        FrameCase{"ServiceTagOnly", kLinkEthernet, Tagged({kTag88A8}, kTypeIpv6, Ipv6Start()), 18,
                  AddressFamily::kIpv6},
        FrameCase{"ThreeTags", kLinkEthernet,
                  Tagged({kTag88A8, kTag8100, kTag8100}, kTypeIp, IpStart()), kFrameDropped},
        FrameCase{"VlanArp", kLinkEthernet, Tagged({kTag8100}, {0x08, 0x06}, IpStart()),
                  kFrameDropped},
        FrameCase{"VlanCutInTheTag", kLinkEthernet, Join(kAddresses, {0x81, 0x00, 0x00}),
                  kFrameDropped},
        FrameCase{"VlanIpv6TooShort", kLinkEthernet,
                  Cut(Tagged({kTag8100}, kTypeIpv6, Ipv6Start()), 1), kFrameDropped},
        FrameCase{"PppIpv6Compressed", kLinkPpp, Join({0x57}, Ipv6Start()), 1,
                  AddressFamily::kIpv6},
        FrameCase{"PppIpv6AddressControl", kLinkPpp, Join({0xFF, 0x03, 0x00, 0x57}, Ipv6Start()), 4,
                  AddressFamily::kIpv6},
        FrameCase{"PppIpv6EscapedControl", kLinkPppAlternative,
                  Join({0x7E, 0xFF, 0x7D, 0x23, 0x00, 0x57}, Ipv6Start()), 6, AddressFamily::kIpv6},
        FrameCase{"PppIpv6TooShort", kLinkPpp, Join({0x57}, Cut(Ipv6Start(), 1)), kFrameDropped},
        FrameCase{"TokenRingSnapIpv6", kLinkTokenRing,
                  Join(Join(kTokenRingStart, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xDD}), Ipv6Start()),
                  22, AddressFamily::kIpv6},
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
  ip[2] = 0x01;
  ip[3] = 0x02;
  ip[20] = 0x00;
  ip[21] = 0x89;  // UDP ports stay as they are
  Packet packet;
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, ip, 300, packet));
  EXPECT_EQ(packet.total_length, 0x0102);
  EXPECT_EQ(packet.frame_length, 300);
  EXPECT_EQ(packet.src_port, 0x0089);
}

TEST(DecodeFrameTest, IcmpCodeBecomesTheSourcePortAndTypeTheDestinationPort) {
  Bytes ip = IpStart();
  ip[9] = 1;
  ip[20] = 3;     // type: destination unreachable
  ip[21] = 13;    // code
  ip[22] = 0xAB;  // checksum
  ip[23] = 0xCD;
  Packet packet;
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, ip, 60, packet));
  EXPECT_EQ(packet.src_port, 13);
  EXPECT_EQ(packet.dst_port, 3);
}

TEST(DecodeFrameTest, LaterIpv4FragmentsCarryNoPorts) {
  struct Case {
    std::uint16_t fragment;  // flags and offset
    std::uint16_t ports;     // what both port words read
  } cases[] = {
      {0x0000, 0x0035},  // whole
      {0x4000, 0x0035},  // don't fragment
      {0x2000, 0x0035},  // first fragment: the transport header is there
      {0x2000 | 185, 0},
      {370, 0},  // the last one
      {1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    Bytes ip = IpStart();
    ip[6] = static_cast<std::uint8_t>(c.fragment >> 8);
    ip[7] = static_cast<std::uint8_t>(c.fragment);
    ip[20] = 0, ip[21] = 0x35, ip[22] = 0, ip[23] = 0x35;
    Packet packet;
    ASSERT_TRUE(DecodeFrame(kLinkRawIp, ip, 60, packet));
    EXPECT_EQ(packet.src_port, c.ports);
    EXPECT_EQ(packet.dst_port, c.ports);
  }
}

// An IPv6 packet: the fixed header (payload length set from what follows),
// then the extension headers and the transport bytes.
Bytes Ipv6(std::uint8_t next_header, const Bytes& behind) {
  Bytes ip(40, 0);
  ip[0] = 0x6A;  // traffic class 0xA0
  ip[1] = 0x0B;  // flow label 0xB1234
  ip[2] = 0x12;
  ip[3] = 0x34;
  ip[4] = static_cast<std::uint8_t>(behind.size() >> 8);
  ip[5] = static_cast<std::uint8_t>(behind.size());
  ip[6] = next_header;
  ip[7] = 64;
  ip[8] = 0x20;  // 2001:db8::1 -> 2001:db8::2
  ip[9] = 0x01;
  ip[10] = 0x0d;
  ip[11] = 0xb8;
  std::copy(ip.begin() + 8, ip.begin() + 24, ip.begin() + 24);
  ip[23] = 1;
  ip[39] = 2;
  return Join(ip, behind);
}

// An extension header of bytes bytes with its length field as given.
Bytes Extension(std::uint8_t next_header, std::uint8_t length_field, std::size_t bytes) {
  Bytes header(bytes, 0);
  header[0] = next_header;
  header[1] = length_field;
  return header;
}

Bytes Fragment(std::uint8_t next_header, std::uint16_t offset, bool more, std::uint32_t id) {
  const auto word = static_cast<std::uint16_t>(offset << 3 | (more ? 1 : 0));
  return {next_header,
          0,
          static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id)};
}

// UDP from port 443 to 50612 with 8 more bytes.
const Bytes kUdp = {0x01, 0xBB, 0xC5, 0xB4, 0, 16, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

struct Ipv6Case {
  const char* name;
  Bytes ip;
  bool decoded;
  std::uint8_t protocol = 17;
  std::uint16_t src_port = 443;
  std::uint16_t dst_port = 50612;
  std::uint32_t fragment_id = 0;
  std::uint16_t fragment = 0;
};

TEST(DecodeFrameTest, Ipv6ExtensionHeadersAreSteppedOverToTheTransportHeader) {
  // Hop-by-hop, routing and destination options count their length in 8
  // bytes beyond the first 8; authentication in 4 bytes beyond the first 8.
  const Bytes routing = Extension(17, 2, 24);
  const Ipv6Case cases[] = {
      {"udp", Ipv6(17, kUdp), true},
      {"hop-by-hop", Ipv6(0, Join(Extension(17, 0, 8), kUdp)), true},
      {"routing", Ipv6(43, Join(routing, kUdp)), true},
      {"destination options", Ipv6(60, Join(Extension(17, 1, 16), kUdp)), true},
      {"authentication", Ipv6(51, Join(Extension(17, 4, 24), kUdp)), true},
      {"first fragment", Ipv6(44, Join(Fragment(17, 0, true, 0xDEADBEEF), kUdp)), true, 17, 443,
       50612, 0xDEADBEEF, 0x2000},
      {"later fragment", Ipv6(44, Join(Fragment(17, 185, true, 7), kUdp)), true, 17, 0, 0, 7,
       0x2000 | 185},
      {"last fragment", Ipv6(44, Fragment(17, 370, false, 8)), true, 17, 0, 0, 8, 370},
      {"every header",
       Ipv6(0, Join(Join(Join(Join(Join(Extension(43, 0, 8), Extension(44, 0, 8)),
                                   Fragment(51, 0, false, 9)),
                              Extension(60, 2, 16)),
                         Extension(6, 0, 8)),
                    kUdp)),
       true, 6, 443, 50612, 9},
      // ICMPv6 echo request: type 128 code 0.
      {"icmpv6", Ipv6(58, {128, 0, 0xAB, 0xCD, 0, 1, 0, 1}), true, 58, 0, 128},
      // An extension header or the ports not all there: dropped.
      {"cut in an extension header", Cut(Ipv6(43, Join(routing, kUdp)), kUdp.size() + 1), false},
      {"extension header longer than the packet", Ipv6(60, Extension(17, 9, 8)), false},
      {"no room for the ports", Ipv6(60, Join(Extension(17, 0, 8), {1, 2, 3})), false},
      {"fragment header cut", Ipv6(44, {17, 0, 0, 0}), false},
  };
  for (const Ipv6Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet;
    ASSERT_EQ(DecodeFrame(kLinkRawIp, c.ip, static_cast<std::uint16_t>(c.ip.size() + 14), packet),
              c.decoded);
    if (!c.decoded) continue;
    EXPECT_EQ(packet.family, AddressFamily::kIpv6);
    EXPECT_EQ(packet.protocol, c.protocol);
    EXPECT_EQ(packet.src_port, c.src_port);
    EXPECT_EQ(packet.dst_port, c.dst_port);
    EXPECT_EQ(packet.fragment_id, c.fragment_id);
    EXPECT_EQ(packet.fragment, c.fragment);
    EXPECT_EQ(packet.total_length, c.ip.size());
    EXPECT_EQ(packet.frame_length, c.ip.size() + 14);
    EXPECT_EQ(packet.flow, std::uint32_t{c.ip[6]} << 24 | 0xB1234u);
    EXPECT_EQ(packet.src[0], 0x20);
    EXPECT_EQ(packet.src[15], 1);
    EXPECT_EQ(packet.dst[15], 2);
  }
}

TEST(DecodeFrameTest, Ipv6LengthIsThePayloadLengthNotTheCapturedBytes) {
  // Captured with padding behind the packet, and cut short by the snapshot.
  const Bytes padded = Join(Ipv6(17, kUdp), Bytes(6, 0xEE));
  Packet packet;
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, padded, 80, packet));
  EXPECT_EQ(packet.total_length, 56);
  EXPECT_EQ(packet.payload_length, 16);
  Bytes large = Ipv6(17, Join(kUdp, Bytes(1224, 0)));
  large.resize(100);
  ASSERT_TRUE(DecodeFrame(kLinkRawIp, large, 1294, packet));
  EXPECT_EQ(packet.total_length, 1280);
  EXPECT_EQ(packet.captured, 100);
}

TEST(DecodeFrameTest, FramesThatAreNotDecodedGiveNoPacket) {
  Bytes ip = IpStart();
  Packet packet;
  EXPECT_FALSE(DecodeFrame(kLinkNotDecoded, ip, 60, packet));
  ip.resize(23);
  EXPECT_FALSE(DecodeFrame(kLinkRawIp, ip, 60, packet));
}

}  // namespace
}  // namespace ferlux
