// Addresses as the packets hold them: 16 bytes in network order, IPv4 in the
// first 4 with the rest zero, and the family beside them.
#ifndef FERLUX_PACKET_ADDRESS_H_
#define FERLUX_PACKET_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace ferlux {

enum class AddressFamily : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };

using PacketAddress = std::array<std::uint8_t, 16>;

// Bytes of an address of the family.
constexpr std::size_t AddressBytes(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? 16 : 4;
}

}  // namespace ferlux

#endif  // FERLUX_PACKET_ADDRESS_H_
