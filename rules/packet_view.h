// PacketView: the IPv4 header of one captured frame as it lies in a capture
// buffer, followed by the first transport bytes, prepared by the capture
// loop (total length already in host order, ICMP port words rewritten) and
// read by the matcher. Fields are read byte-wise; nothing is assumed about
// alignment.
#ifndef FERLUX_RULES_PACKET_VIEW_H_
#define FERLUX_RULES_PACKET_VIEW_H_

#include <cstdint>
#include <cstring>

namespace ferlux {

// Bytes of the IP header and ports that every decoded packet must have.
inline constexpr std::uint16_t kPacketViewMinimum = 24;

struct PacketView {
  // REQUIRES: captured >= kPacketViewMinimum.
  const std::uint8_t* ip = nullptr;
  // Bytes of the frame that were captured, from ip on; nothing past them
  // may be read.
  std::uint16_t captured = 0;

  std::uint16_t Load16(int offset) const {
    std::uint16_t value;
    std::memcpy(&value, ip + offset, sizeof value);
    return value;
  }
  std::uint32_t Load32(int offset) const {
    std::uint32_t value;
    std::memcpy(&value, ip + offset, sizeof value);
    return value;
  }

  std::uint16_t TotalLength() const { return Load16(2); }     // host order
  std::uint16_t Identification() const { return Load16(4); }  // as received
  std::uint8_t Protocol() const { return ip[9]; }
  std::uint32_t SrcAddr() const { return Load32(12); }  // network order
  std::uint32_t DstAddr() const { return Load32(16); }  // network order
  std::uint16_t SrcPort() const { return Load16(20); }  // network order
  std::uint16_t DstPort() const { return Load16(22); }  // network order
};

}  // namespace ferlux

#endif  // FERLUX_RULES_PACKET_VIEW_H_
