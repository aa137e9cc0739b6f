// The packet value: what its repeat signature covers for either family, and
// its debug line.
#include "packet/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using testing::Bytes;

// The value of an IPv4 packet of which captured bytes (all when 0) came in.
Packet View(const Bytes& bytes, std::size_t captured = 0) {
  Packet packet;
  const std::size_t size = captured != 0 ? captured : bytes.size();
  EXPECT_TRUE(
      ReadIpv4Packet({bytes.data(), size}, static_cast<std::uint16_t>(bytes.size() + 14), packet));
  return packet;
}

TEST(PacketSignatureTest, CoversWhatRoutersKeepAndNothingElse) {
  const Bytes base = testing::Ipv4Packet({.payload = 80, .ports_only = true});
  const auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes changed = base;
    changed[offset] = value;
    return changed;
  };
  const struct {
    const char* what;
    Bytes packet;
    bool same;
  } cases[] = {
      {"type of service", with(1, 0xB8), true},
      {"TTL", with(8, 1), true},
      {"checksum", with(10, 0xFF), true},
      {"byte 57 of the payload", with(20 + 56, 0xFF), true},
      {"total length", with(3, 0xFF), false},
      {"identification", with(5, 0x99), false},
      {"fragment offset", with(7, 1), false},
      {"protocol", with(9, 17), false},
      {"source address", with(15, 9), false},
      {"destination address", with(19, 9), false},
      {"first payload byte", with(20, 0x99), false},
      {"byte 56 of the payload", with(20 + 55, 0xFF), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PacketSignature(View(c.packet)) == PacketSignature(View(base)), c.same);
  }
}

TEST(PacketSignatureTest, PayloadStartsBehindTheHeaderLength) {
  // A 24-byte header: its options are rewritten by routers too.
  Bytes with_options = testing::Ipv4Packet({.payload = 60, .ports_only = true});
  with_options[0] = 0x46;
  const auto signature = PacketSignature(View(with_options));
  with_options[21] = 0x77;  // an option byte
  EXPECT_EQ(PacketSignature(View(with_options)), signature);
  with_options[24] = 0x77;  // the first payload byte
  EXPECT_NE(PacketSignature(View(with_options)), signature);
}

TEST(PacketSignatureTest, ReadsOnlyCapturedBytes) {
  // Exactly-sized heap buffers: a read past them is caught by ASan.
  Bytes short_packet = testing::Ipv4Packet({.payload = 4, .ports_only = true});
  short_packet[0] = 0x4F;  // claims a 60-byte header
  PacketSignature(View(short_packet));

  Bytes packet = testing::Ipv4Packet({.payload = 30, .ports_only = true});
  const auto signature = PacketSignature(View(packet, 30));
  packet[35] = 0x42;  // not captured
  EXPECT_EQ(PacketSignature(View(packet, 30)), signature);
  packet[25] = 0x42;
  EXPECT_NE(PacketSignature(View(packet, 30)), signature);
}

TEST(PacketSignatureTest, LinkPaddingOfAShortPacketIsNotPartOfIt) {
  // A 40-byte TCP ACK as received on Ethernet, padded to the 46 bytes of the
  // smallest frame's payload, and as forwarded onto a link without padding.
  const Bytes ack = testing::Ipv4Packet({.payload = 20, .ports_only = true});
  Bytes padded = ack;
  padded.resize(46, 0xA5);
  EXPECT_EQ(PacketSignature(View(padded)), PacketSignature(View(ack)));
}

// 2001:db8::1 port 443 -> 2001:db8::2 port 50612, UDP, 1240 bytes of
// payload behind the UDP header: 1280 bytes in all.
Bytes Ipv6Udp() {
  Bytes ip(1280, 0x5A);
  const Bytes header = {0x60, 0x00, 0x00, 0x00, 0x04, 0xD8, 17, 64};
  std::copy(header.begin(), header.end(), ip.begin());
  inet_pton(AF_INET6, "2001:db8::1", ip.data() + 8);
  inet_pton(AF_INET6, "2001:db8::2", ip.data() + 24);
  const Bytes udp = {0x01, 0xBB, 0xC5, 0xB4, 0x04, 0xD8, 0x12, 0x34};
  std::copy(udp.begin(), udp.end(), ip.begin() + 40);
  return ip;
}

std::uint64_t SignatureOf(const Bytes& ip) {
  Packet packet;
  EXPECT_TRUE(ReadIpv6Packet(ip, static_cast<std::uint16_t>(ip.size() + 14), packet));
  return PacketSignature(packet);
}

TEST(PacketSignatureTest, Ipv6RoutedCopyIsTheSamePacketAndOthersAreNot) {
  const std::uint64_t original = SignatureOf(Ipv6Udp());
  struct Change {
    const char* name;
    std::function<void(Bytes&)> apply;
    bool same;  // still the same packet
  } changes[] = {
      {"hop limit (a router lowers it)", [](Bytes& ip) { ip[7] = 63; }, true},
      {"traffic class (a router may remark it)",
       [](Bytes& ip) {
         ip[0] = 0x6B;
         ip[1] = 0x80;
       },
       true},
      {"a byte beyond the first 56 behind the header", [](Bytes& ip) { ip[40 + 56] ^= 1; }, true},
      {"flow label", [](Bytes& ip) { ip[3] = 1; }, false},
      {"next header", [](Bytes& ip) { ip[6] = 6; }, false},
      {"payload length", [](Bytes& ip) { ip[5] = 0xD7; }, false},
      {"source address", [](Bytes& ip) { ip[23] = 3; }, false},
      {"destination address", [](Bytes& ip) { ip[24] = 0x30; }, false},
      {"source port", [](Bytes& ip) { ip[41] = 0xBC; }, false},
      {"the last of the first 56 bytes", [](Bytes& ip) { ip[40 + 55] ^= 1; }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Bytes ip = Ipv6Udp();
    change.apply(ip);
    EXPECT_EQ(SignatureOf(ip) == original, change.same);
  }
}

TEST(PacketSignatureTest, Ipv6AndIpv4WithTheSameBytesDiffer) {
  Packet v4;
  Packet v6;
  v4.family = AddressFamily::kIpv4;
  v6.family = AddressFamily::kIpv6;
  v6.flow = 17u << 24;
  EXPECT_NE(PacketSignature(v4), PacketSignature(v6));
}

TEST(DebugLineTest, Ipv6AddressesInBracketsAndTheFragmentIdentification) {
  Packet packet;
  ASSERT_TRUE(ReadIpv6Packet(Ipv6Udp(), 1294, packet));
  std::string line;
  FormatDebugLine(line, "lan0", packet, MatchResult::kCounted);
  EXPECT_EQ(line, "lan0: [2001:db8::1]:443 -> [2001:db8::2]:50612 len: 1280/1294 id: 0 calc");

  // Fragment header: a later fragment, identification 70000.
  Bytes ip = Ipv6Udp();
  ip[6] = 44;
  const Bytes fragment = {17, 0, 0x05, 0xC8, 0x00, 0x01, 0x11, 0x70};
  std::copy(fragment.begin(), fragment.end(), ip.begin() + 40);
  ASSERT_TRUE(ReadIpv6Packet(ip, 1294, packet));
  FormatDebugLine(line, "wan1", packet, MatchResult::kNotCounted);
  EXPECT_EQ(line, "wan1: [2001:db8::1]:0 -> [2001:db8::2]:0 len: 1280/1294 id: 70000 not calc");
}

}  // namespace
}  // namespace ferlux
