// Locating the IP header (IPv4 or IPv6) behind every kind of link header,
// and preparing it for matching.
#include "packet/decode.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <string>
#include <vector>

#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using testing::Bytes;

// 24 bytes of an IPv4 header and ports: what matching reads.
Bytes IpStart() { return testing::Ipv4Packet({.protocol = 17, .payload = 4, .ports_only = true}); }

// Takes link by value and appends to that copy, so the shared header constants below stay
// unchanged.
Bytes Join(Bytes link, const Bytes& rest) {
  link.insert(link.end(), rest.begin(), rest.end());
  return link;
}

// Drops bytes from the end, as a short capture would. drop must not exceed the frame's size, or
// the unsigned subtraction wraps. With 1 it turns a frame of exactly the minimum length into the
// longest one that is too short.
Bytes Cut(Bytes frame, std::size_t drop) {
  frame.resize(frame.size() - drop);
  return frame;
}

// Two 6-byte addresses, then the EtherType at offset 12, so the IP header starts at 14.
const Bytes kEthernetIp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
const Bytes kEthernetArp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x06};
const Bytes kEthernetIpv6 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x86, 0xDD};
// Token ring: access control, frame control, two addresses, then LLC/SNAP.
const Bytes kTokenRingStart = {0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The decoder searches for the first pair of 0xAA bytes, and kTokenRingStart holds none, so it
// finds this one at 14. The EtherType is then at 14 + 6 = 20 and the IP header at 14 + 8 = 22.
const Bytes kSnapIp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
const Bytes kSnapArp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06};

// 44 bytes of an IPv6 header and ports: what matching reads. Payload
// length 4, next header UDP.
Bytes Ipv6Start() {
  Bytes ip(44, 0);
  // The high nibble is the version, 6. Raw link types choose the family by it, even DLT_IPV4.
  ip[0] = 0x60;
  ip[5] = 4;
  ip[6] = 17;
  return ip;
}

// A tag is its type, which the decoder recognises, and two bytes that it skips. Each tag moves the
// EtherType 4 bytes further back.
const Bytes kTag8100 = {0x81, 0x00, 0x00, 0x05};
const Bytes kTag88A8 = {0x88, 0xA8, 0x00, 0x64};
const Bytes kTag9100 = {0x91, 0x00, 0x00, 0x64};
// The addresses without an EtherType, so that tags can be put between the two.
const Bytes kAddresses = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2};
const Bytes kTypeIp = {0x08, 0x00};
const Bytes kTypeIpv6 = {0x86, 0xDD};

// Tags go in outermost first. The IP header then lies at 12 + 4 * tags + 2: 14 without a tag, 18
// with one, 22 with two.
Bytes Tagged(std::initializer_list<Bytes> tags, const Bytes& type, const Bytes& ip) {
  Bytes frame = kAddresses;
  for (const Bytes& tag : tags) frame = Join(frame, tag);
  return Join(Join(frame, type), ip);
}

// What LocateIpHeader finds: the header at an offset, or a drop.
struct Outcome {
  // Not explicit on purpose of use: a table row can give a bare 14 for an offset, or {16, 16} for
  // an offset with a pseudo-header.
  Outcome(std::size_t at, std::uint16_t pseudo = 0) : offset(at), pseudo_header(pseudo) {}
  std::size_t offset = 0;
  std::uint16_t pseudo_header = 0;
  DropReason drop = DropReason::kNone;
};

// The offset of 0 is only a filler, since the test does not compare positions when a drop is
// expected.
Outcome Drop(DropReason reason) {
  Outcome outcome(0);
  outcome.drop = reason;
  return outcome;
}

// One row of the table. name becomes part of the GoogleTest name, so it must be unique and hold
// only letters, digits and underscores. family matters only for rows that find a header.
struct FrameCase {
  std::string name;
  int link_type;
  Bytes frame;
  Outcome expected;
  AddressFamily family = AddressFamily::kIpv4;
};

class LocateIpHeaderTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LocateIpHeaderTest, FindsTheHeaderOrNamesTheDrop) {
  const FrameCase& c = GetParam();
  const IpLocation location = LocateIpHeader(c.link_type, c.frame);
  EXPECT_EQ(location.drop, c.expected.drop);
  // Beside a drop the other fields carry no meaning and may be set: for CookedArp,
  // BehindPseudoHeader returns offset 16 together with kNotIp, where the row's Outcome holds 0.
  if (c.expected.drop == DropReason::kNone) {
    EXPECT_EQ(location.offset, c.expected.offset);
    EXPECT_EQ(location.pseudo_header, c.expected.pseudo_header);
    EXPECT_EQ(location.family, c.family);
  }
}

// Linux cooked headers (v1: protocol at 14 of 16 bytes; v2: at 0 of 20).
const Bytes kSllIp = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
// Differs from kSllIp in the last byte alone, so only the protocol field can cause the drop.
const Bytes kSllArp = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x06};
const Bytes kSllIpv6 = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x86, 0xDD};
// Here the protocol comes first, and the header is 20 bytes instead of 16.
const Bytes kSll2Ip = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
const Bytes kSll2Ipv6 = {0x86, 0xDD, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};

// IpStart and Ipv6Start are exactly the 24 and 44 bytes that LocateIpHeader demands, so a found
// row sits on the limit and its Cut partner one byte below. EthernetIpv6TooShort has 24 bytes
// behind the link header, enough for IPv4 but not for IPv6. ThreeTags reads tag types at 12, 16
// and 20, uses up its three passes and ends as kNotIp. PppTooShort starts with the address byte
// 0xFF but has 3 of the 4 bytes that form needs.
INSTANTIATE_TEST_SUITE_P(
    Table, LocateIpHeaderTest,
    ::testing::Values(
        FrameCase{"RawIp", DLT_IPV4, IpStart(), 0},
        FrameCase{"RawIpTooShort", DLT_IPV4, Cut(IpStart(), 1), Drop(DropReason::kTooShort)},
        FrameCase{"Ethernet", DLT_EN10MB, Join(kEthernetIp, IpStart()), 14},
        FrameCase{"EthernetTooShort", DLT_EN10MB, Cut(Join(kEthernetIp, IpStart()), 1),
                  Drop(DropReason::kTooShort)},
        FrameCase{"EthernetHeaderOnly", DLT_EN10MB, Bytes(13, 0), Drop(DropReason::kTooShort)},
        FrameCase{"EthernetArp", DLT_EN10MB, Join(kEthernetArp, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"EthernetIpv6TooShort", DLT_EN10MB, Join(kEthernetIpv6, IpStart()),
                  Drop(DropReason::kTooShort)},
        FrameCase{"EthernetIpv6", DLT_EN10MB, Join(kEthernetIpv6, Ipv6Start()), 14,
                  AddressFamily::kIpv6},
        FrameCase{"RawIpv6", DLT_IPV4, Ipv6Start(), 0, AddressFamily::kIpv6},
        FrameCase{"RawIpv6TooShort", DLT_IPV4, Cut(Ipv6Start(), 1), Drop(DropReason::kTooShort)},
        // VLAN tags in front of either family: one, two (802.1ad, and the
        // older 0x9100), but not three.
        FrameCase{"Vlan", DLT_EN10MB, Tagged({kTag8100}, kTypeIp, IpStart()), 18},
        FrameCase{"VlanIpv6", DLT_EN10MB, Tagged({kTag8100}, kTypeIpv6, Ipv6Start()), 18,
                  AddressFamily::kIpv6},
        FrameCase{"QinQ", DLT_EN10MB, Tagged({kTag88A8, kTag8100}, kTypeIp, IpStart()), 22},
        FrameCase{"QinQIpv6", DLT_EN10MB, Tagged({kTag88A8, kTag8100}, kTypeIpv6, Ipv6Start()), 22,
                  AddressFamily::kIpv6},
        FrameCase{"DoubleTag9100", DLT_EN10MB, Tagged({kTag9100, kTag8100}, kTypeIp, IpStart()),
                  22},
        FrameCase{"ServiceTagOnly", DLT_EN10MB, Tagged({kTag88A8}, kTypeIpv6, Ipv6Start()), 18,
                  AddressFamily::kIpv6},
        FrameCase{"ThreeTags", DLT_EN10MB,
                  Tagged({kTag88A8, kTag8100, kTag8100}, kTypeIp, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"VlanArp", DLT_EN10MB, Tagged({kTag8100}, {0x08, 0x06}, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"VlanCutInTheTag", DLT_EN10MB, Join(kAddresses, {0x81, 0x00, 0x00}),
                  Drop(DropReason::kTooShort)},
        FrameCase{"VlanIpv6TooShort", DLT_EN10MB,
                  Cut(Tagged({kTag8100}, kTypeIpv6, Ipv6Start()), 1), Drop(DropReason::kTooShort)},
        FrameCase{"PppIpv6Compressed", DLT_PPP, Join({0x57}, Ipv6Start()), 1, AddressFamily::kIpv6},
        FrameCase{"PppIpv6AddressControl", DLT_PPP, Join({0xFF, 0x03, 0x00, 0x57}, Ipv6Start()), 4,
                  AddressFamily::kIpv6},
        FrameCase{"PppIpv6EscapedControl", DLT_PPP_SERIAL,
                  Join({0x7E, 0xFF, 0x7D, 0x23, 0x00, 0x57}, Ipv6Start()), 6, AddressFamily::kIpv6},
        FrameCase{"PppIpv6TooShort", DLT_PPP, Join({0x57}, Cut(Ipv6Start(), 1)),
                  Drop(DropReason::kTooShort)},
        FrameCase{"TokenRingSnapIpv6", DLT_IEEE802,
                  Join(Join(kTokenRingStart, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xDD}), Ipv6Start()),
                  22, AddressFamily::kIpv6},
        FrameCase{"SlipEnd", DLT_SLIP, Join({0xC0}, IpStart()), 1},
        FrameCase{"SlipEscape", DLT_SLIP, Join({0xDB}, IpStart()), 1},
        FrameCase{"SlipOther", DLT_SLIP, Join({0x45}, IpStart()), Drop(DropReason::kNotIp)},
        FrameCase{"PppCompressed", DLT_PPP, Join({0x21}, IpStart()), 1},
        FrameCase{"PppFlagCompressed", DLT_PPP, Join({0x7E, 0x21}, IpStart()), 2},
        FrameCase{"PppAddressControl", DLT_PPP, Join({0xFF, 0x03, 0x00, 0x21}, IpStart()), 4},
        FrameCase{"PppFlagAddressControl", DLT_PPP, Join({0x7E, 0xFF, 0x03, 0x00, 0x21}, IpStart()),
                  5},
        FrameCase{"PppEscapedControl", DLT_PPP, Join({0xFF, 0x7D, 0x23, 0x00, 0x21}, IpStart()), 5},
        FrameCase{"PppFlagEscapedControl", DLT_PPP_SERIAL,
                  Join({0x7E, 0xFF, 0x7D, 0x23, 0x00, 0x21}, IpStart()), 6},
        FrameCase{"PppProtocolFirstByteTooHigh", DLT_PPP, Join({0xFF, 0x03, 0x40, 0x21}, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"PppOtherProtocol", DLT_PPP, Join({0xFF, 0x03, 0xC0, 0x21}, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"PppLcp", DLT_PPP_SERIAL, Join({0xFF, 0x03, 0xC0, 0x21}, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"PppTooShort", DLT_PPP, Bytes{0xFF, 0x03, 0x00}, Drop(DropReason::kTooShort)},
        FrameCase{"TokenRingSnap", DLT_IEEE802, Join(Join(kTokenRingStart, kSnapIp), IpStart()),
                  22},
        FrameCase{"TokenRingSnapArp", DLT_IEEE802, Join(Join(kTokenRingStart, kSnapArp), IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"TokenRingWithoutSnap", DLT_IEEE802, Join(kTokenRingStart, Bytes(32, 0x42)),
                  Drop(DropReason::kNotIp)},
        FrameCase{"TokenRingSnapCutShort", DLT_IEEE802,
                  Join(kTokenRingStart, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08}),
                  Drop(DropReason::kTooShort)},
        FrameCase{"OtherLinkType", DLT_FDDI, IpStart(), Drop(DropReason::kLinkType)},
        // Raw IP of either version, announced by the link type or by the
        // version nibble.
        FrameCase{"RawByVersion", DLT_RAW, IpStart(), 0},
        FrameCase{"RawByVersionIpv6", DLT_RAW, Ipv6Start(), 0, AddressFamily::kIpv6},
        FrameCase{"RawOtherVersion", DLT_RAW, Join({0x50}, Bytes(43, 0)), Drop(DropReason::kNotIp)},
        FrameCase{"RawByVersionEmpty", DLT_RAW, Bytes{}, Drop(DropReason::kTooShort)},
        FrameCase{"Ipv6LinkType", DLT_IPV6, Ipv6Start(), 0, AddressFamily::kIpv6},
        // Pseudo-headers of the capture: cooked and loopback.
        FrameCase{"Cooked", DLT_LINUX_SLL, Join(kSllIp, IpStart()), {16, 16}},
        FrameCase{"CookedIpv6",
                  DLT_LINUX_SLL,
                  Join(kSllIpv6, Ipv6Start()),
                  {16, 16},
                  AddressFamily::kIpv6},
        FrameCase{"CookedArp", DLT_LINUX_SLL, Join(kSllArp, IpStart()), Drop(DropReason::kNotIp)},
        FrameCase{"CookedCut", DLT_LINUX_SLL, Bytes(15, 0), Drop(DropReason::kTooShort)},
        FrameCase{"CookedNoRoomForPorts", DLT_LINUX_SLL, Cut(Join(kSllIp, IpStart()), 1),
                  Drop(DropReason::kTooShort)},
        FrameCase{"Cooked2", DLT_LINUX_SLL2, Join(kSll2Ip, IpStart()), {20, 20}},
        FrameCase{"Cooked2Ipv6",
                  DLT_LINUX_SLL2,
                  Join(kSll2Ipv6, Ipv6Start()),
                  {20, 20},
                  AddressFamily::kIpv6},
        FrameCase{"NullLittleEndian", DLT_NULL, Join({2, 0, 0, 0}, IpStart()), {4, 4}},
        FrameCase{"NullBigEndian", DLT_NULL, Join({0, 0, 0, 2}, IpStart()), {4, 4}},
        // AF_INET6 of Linux, of the BSDs, of FreeBSD and of Darwin.
        FrameCase{"NullIpv6Linux",
                  DLT_NULL,
                  Join({10, 0, 0, 0}, Ipv6Start()),
                  {4, 4},
                  AddressFamily::kIpv6},
        FrameCase{"NullIpv6Bsd",
                  DLT_NULL,
                  Join({0, 0, 0, 24}, Ipv6Start()),
                  {4, 4},
                  AddressFamily::kIpv6},
        FrameCase{"NullIpv6FreeBsd",
                  DLT_NULL,
                  Join({28, 0, 0, 0}, Ipv6Start()),
                  {4, 4},
                  AddressFamily::kIpv6},
        FrameCase{"LoopIpv6Darwin",
                  DLT_LOOP,
                  Join({0, 0, 0, 30}, Ipv6Start()),
                  {4, 4},
                  AddressFamily::kIpv6},
        FrameCase{"Loop", DLT_LOOP, Join({0, 0, 0, 2}, IpStart()), {4, 4}},
        FrameCase{"NullOtherFamily", DLT_NULL, Join({7, 0, 0, 0}, IpStart()),
                  Drop(DropReason::kNotIp)},
        FrameCase{"NullCut", DLT_NULL, Bytes{2, 0, 0}, Drop(DropReason::kTooShort)},
        FrameCase{"Empty", DLT_EN10MB, Bytes{}, Drop(DropReason::kTooShort)}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeFrameTest, ReadsLengthsAndPortsIntoThePacketValue) {
  Bytes ip = IpStart();
  // Total length 0x0102 = 258, unlike both the 24 captured bytes and the frame length of 300, so a
  // mix-up of the three would show.
  ip[2] = 0x01;
  ip[3] = 0x02;
  ip[20] = 0x00;
  ip[21] = 0x89;  // UDP ports stay as they are
  Packet packet;
  // DLT_IPV4 has no link header, so the indices into ip are offsets in the IP header, and the
  // ports start at 20.
  ASSERT_EQ(DecodeFrame(DLT_IPV4, ip, 300, packet), DropReason::kNone);
  EXPECT_EQ(packet.total_length, 0x0102);
  EXPECT_EQ(packet.frame_length, 300);
  EXPECT_EQ(packet.src_port, 0x0089);
}

TEST(DecodeFrameTest, IcmpCodeBecomesTheSourcePortAndTypeTheDestinationPort) {
  Bytes ip = IpStart();
  // Protocol 1 is ICMP, which has type and code where UDP has its source port.
  ip[9] = 1;
  ip[20] = 3;     // type: destination unreachable
  ip[21] = 13;    // code
  // The checksum fills the place of the destination port. A plain port read would give 0xABCD
  // there instead of the type, 3.
  ip[22] = 0xAB;  // checksum
  ip[23] = 0xCD;
  Packet packet;
  ASSERT_EQ(DecodeFrame(DLT_IPV4, ip, 60, packet), DropReason::kNone);
  EXPECT_EQ(packet.src_port, 13);
  EXPECT_EQ(packet.dst_port, 3);
}

TEST(DecodeFrameTest, LaterIpv4FragmentsCarryNoPorts) {
  // The low 13 bits of the word are the offset in units of 8 bytes, and 0x2000 says that more
  // fragments follow. Only an offset other than 0 takes the ports away: 185 stands for byte 1480,
  // where the bytes behind the IP header are payload.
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
    // Both port words hold 0x0035, so a result of 0 can only come from the fragment rule and not
    // from the bytes.
    ip[20] = 0, ip[21] = 0x35, ip[22] = 0, ip[23] = 0x35;
    Packet packet;
    ASSERT_EQ(DecodeFrame(DLT_IPV4, ip, 60, packet), DropReason::kNone);
    EXPECT_EQ(packet.src_port, c.ports);
    EXPECT_EQ(packet.dst_port, c.ports);
  }
}

// An IPv6 packet: the fixed header (payload length set from what follows),
// then the extension headers and the transport bytes.
Bytes Ipv6(std::uint8_t next_header, const Bytes& behind) {
  Bytes ip(40, 0);
  // Version 6, then the high nibble of the traffic class. The next byte holds the low nibble, 0,
  // and the top 4 bits of the flow label, 0xB.
  ip[0] = 0x6A;  // traffic class 0xA0
  ip[1] = 0x0B;  // flow label 0xB1234
  ip[2] = 0x12;
  ip[3] = 0x34;
  // The payload length counts everything behind the fixed 40 bytes, extension headers included.
  // With kUdp alone it is 16, for a packet of 56 bytes.
  ip[4] = static_cast<std::uint8_t>(behind.size() >> 8);
  ip[5] = static_cast<std::uint8_t>(behind.size());
  ip[6] = next_header;
  ip[7] = 64;
  ip[8] = 0x20;  // 2001:db8::1 -> 2001:db8::2
  ip[9] = 0x01;
  ip[10] = 0x0d;
  ip[11] = 0xb8;
  // Copies the source address over the destination. The last bytes are set only afterwards, at 23
  // and 39, which makes the two addresses differ.
  std::copy(ip.begin() + 8, ip.begin() + 24, ip.begin() + 24);
  ip[23] = 1;
  ip[39] = 2;
  return Join(ip, behind);
}

// An extension header of bytes bytes with its length field as given.
Bytes Extension(std::uint8_t next_header, std::uint8_t length_field, std::size_t bytes) {
  // The real size and the length field are separate arguments, so a case can make them disagree.
  // Extension(17, 9, 8) claims (9 + 1) * 8 = 80 bytes and has 8.
  Bytes header(bytes, 0);
  header[0] = next_header;
  header[1] = length_field;
  return header;
}

Bytes Fragment(std::uint8_t next_header, std::uint16_t offset, bool more, std::uint32_t id) {
  // In IPv6 the offset takes the upper 13 bits and the more flag the lowest. Offset 185 with more
  // gives 185 * 8 + 1 = 1481, the bytes 0x05 0xC9. The packet is expected to hold it in the IPv4
  // layout instead, 0x2000 | 185.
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

// The defaults describe kUdp in an unfragmented packet, so a row states only what differs. When
// decoded is false the fields after it are not compared.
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
  // Routing with length 2 is (2 + 1) * 8 = 24 bytes, and authentication with 4 is (4 + 2) * 4 =
  // 24. "every header" chains 0, 43, 44, 51, 60 and then protocol 6. "last fragment" has nothing
  // behind its fragment header and still decodes, because no ports are expected there. The failing
  // rows keep at least 44 bytes, so they pass LocateIpHeader and fail in the header chain:
  // "fragment header cut" is exactly 40 + 4.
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
    // The frame length is 14 more than the packet, as with an Ethernet header, so it cannot be
    // confused with total_length below.
    ASSERT_EQ(DecodeFrame(DLT_IPV4, c.ip, static_cast<std::uint32_t>(c.ip.size() + 14), packet),
              c.decoded ? DropReason::kNone : DropReason::kTruncatedIpv6);
    // A dropped frame promises nothing about the packet's fields.
    if (!c.decoded) continue;
    EXPECT_EQ(packet.family, AddressFamily::kIpv6);
    EXPECT_EQ(packet.protocol, c.protocol);
    EXPECT_EQ(packet.src_port, c.src_port);
    EXPECT_EQ(packet.dst_port, c.dst_port);
    EXPECT_EQ(packet.fragment_id, c.fragment_id);
    EXPECT_EQ(packet.fragment, c.fragment);
    EXPECT_EQ(packet.total_length, c.ip.size());
    EXPECT_EQ(packet.frame_length, c.ip.size() + 14);
    // The top byte is the next header of the fixed header, not the transport protocol found at the
    // end of the chain, and the low 20 bits are the flow label. Plain UDP gives 0x110B1234, and
    // the hop-by-hop row 0x000B1234. The traffic class is left out.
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
  ASSERT_EQ(DecodeFrame(DLT_IPV4, padded, 80, packet), DropReason::kNone);
  // 40 + 16 = 56, although 62 bytes were captured: the 6 bytes of padding count neither here nor
  // in payload_length.
  EXPECT_EQ(packet.total_length, 56);
  EXPECT_EQ(packet.payload_length, 16);
  // The payload is 16 + 1224 = 1240 bytes, so the packet is 1280 bytes long. The resize leaves the
  // first 100 while the length field keeps its value.
  Bytes large = Ipv6(17, Join(kUdp, Bytes(1224, 0)));
  large.resize(100);
  ASSERT_EQ(DecodeFrame(DLT_IPV4, large, 1294, packet), DropReason::kNone);
  EXPECT_EQ(packet.total_length, 1280);
  // captured tells how many bytes are really there, which total_length does not when the frame was
  // cut.
  EXPECT_EQ(packet.captured, 100);
}

TEST(DecodeFrameTest, FramesThatAreNotDecodedGiveNoPacketAndTheirReason) {
  Bytes ip = IpStart();
  Packet packet;
  // The 24 bytes would do for raw IPv4, so the missing decoder is the only reason for this drop.
  EXPECT_EQ(DecodeFrame(DLT_FDDI, ip, 60, packet), DropReason::kLinkType);
  // One byte below the 24 that an IPv4 header and its ports take.
  ip.resize(23);
  EXPECT_EQ(DecodeFrame(DLT_IPV4, ip, 60, packet), DropReason::kTooShort);
  EXPECT_EQ(DropReasonName(DropReason::kLinkType), "link_type");
  EXPECT_EQ(DropReasonName(DropReason::kTruncatedIpv6), "truncated_ipv6");
}

TEST(DecodeFrameTest, FrameLengthLeavesOutThePseudoHeaderAndStaysWithin16Bits) {
  Packet packet;
  // The capture added the 20 bytes of the cooked header, so the length on the wire is 1000 - 20 =
  // 980.
  ASSERT_EQ(DecodeFrame(DLT_LINUX_SLL2, Join(kSll2Ip, IpStart()), 1000, packet), DropReason::kNone);
  EXPECT_EQ(packet.frame_length, 980);
  // 70000 - 16 = 69984 is still above the limit and becomes 65535. A bare cast to 16 bits would
  // wrap to 4448 and make a huge frame look small.
  ASSERT_EQ(DecodeFrame(DLT_LINUX_SLL, Join(kSllIp, IpStart()), 70000, packet), DropReason::kNone);
  EXPECT_EQ(packet.frame_length, 65535);
  // Untagged IPv4 on Ethernet is read by the inline path in DecodeFrame, which limits the length
  // on its own, so it needs its own check. The frame is 14 + 24 = 38 bytes, the shortest that this
  // path takes.
  ASSERT_EQ(DecodeFrame(DLT_EN10MB, Join(kEthernetIp, IpStart()), 70000, packet),
            DropReason::kNone);
  EXPECT_EQ(packet.frame_length, 65535);
}

}  // namespace
}  // namespace ferlux
