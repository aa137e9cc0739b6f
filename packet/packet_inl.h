// The per-packet half of reading a packet value: reading an IPv4 header,
// inlined into the capture thread's loop. Included by packet.h only.
#ifndef FERLUX_PACKET_PACKET_INL_H_
#define FERLUX_PACKET_PACKET_INL_H_

#include <algorithm>
#include <cstring>

#include "packet/big_endian.h"
#include "packet/packet.h"

namespace ferlux {
namespace packet_detail {

inline constexpr std::size_t kMinimumHeaderLength = 20;

// The ports of a transport header at bytes; code and type for ICMP.
inline void ReadPorts(const std::uint8_t* bytes, bool icmp, Packet& packet) {
  if (icmp) {
    packet.src_port = bytes[1];  // the code
    packet.dst_port = bytes[0];  // the type
  } else {
    packet.src_port = BigEndian16(bytes);
    packet.dst_port = BigEndian16(bytes + 2);
  }
}

// Copies the first payload bytes in [from, end) into the value.
inline void KeepPayload(const std::uint8_t* bytes, std::size_t from, std::size_t end,
                        Packet& packet, PayloadCopy copy) {
  if (copy == PayloadCopy::kSkip) {
    packet.payload_length = 0;
    return;
  }
  const std::size_t payload = end > from ? std::min(kSignaturePayload, end - from) : 0;
  packet.payload_length = static_cast<std::uint8_t>(payload);
  std::memcpy(packet.payload.data(), bytes + from, payload);
  std::memset(packet.payload.data() + payload, 0, kSignaturePayload - payload);
}

}  // namespace packet_detail

inline bool ReadIpv4Packet(std::span<const std::uint8_t> ip, std::uint16_t frame_length,
                           Packet& packet, PayloadCopy payload) {
  if (ip.size() < kPacketMinimum) return false;
  const std::uint8_t* bytes = ip.data();
  packet.family = AddressFamily::kIpv4;
  packet.src = {};
  packet.dst = {};
  std::memcpy(packet.src.data(), bytes + 12, 4);
  std::memcpy(packet.dst.data(), bytes + 16, 4);
  packet.total_length = BigEndian16(bytes + 2);
  packet.frame_length = frame_length;
  packet.captured = static_cast<std::uint16_t>(std::min<std::size_t>(ip.size(), 0xFFFF));
  packet.identification = BigEndian16(bytes + 4);
  packet.fragment = BigEndian16(bytes + 6);
  packet.protocol = bytes[9];
  packet.flow = 0;
  packet.fragment_id = 0;
  // A later fragment begins with payload bytes, not with ports.
  if (packet.IsLaterFragment()) {
    packet.src_port = 0;
    packet.dst_port = 0;
  } else {
    packet_detail::ReadPorts(bytes + 20, packet.protocol == kProtocolIcmp, packet);
  }
  // The payload ends at the total length: an Ethernet frame pads a short
  // packet to 60 bytes, and the copy forwarded onto another link is not
  // padded the same way.
  const std::size_t header_length =
      std::max<std::size_t>(packet_detail::kMinimumHeaderLength, (bytes[0] & 0x0F) * 4u);
  const std::size_t end = std::min<std::size_t>(ip.size(), packet.total_length);
  packet_detail::KeepPayload(bytes, header_length, end, packet, payload);
  return true;
}

}  // namespace ferlux

#endif  // FERLUX_PACKET_PACKET_INL_H_
