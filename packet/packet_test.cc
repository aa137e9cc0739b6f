// The IPv6 packet value: what its repeat signature covers, and its debug
// line.
#include "packet/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ferlux {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
