// Addresses and masks of both IP families as the rules hold them, in the
// packets' layout (packet/address.h).
#ifndef FERLUX_RULES_ADDRESS_H_
#define FERLUX_RULES_ADDRESS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "packet/address.h"

namespace ferlux {

// An address or a mask of a rule, tagged with its family.
struct IpValue {
  AddressFamily family = AddressFamily::kIpv4;
  PacketAddress bytes{};

  // An IPv4 value from its 32-bit word in network order.
  static IpValue FromIpv4(std::uint32_t network) {
    IpValue value;
    std::memcpy(value.bytes.data(), &network, sizeof network);
    return value;
  }
  // The IPv4 word in network order (the first 4 bytes for IPv6).
  std::uint32_t Ipv4() const {
    std::uint32_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
  }
  bool IsIpv6() const { return family == AddressFamily::kIpv6; }

  // Bitwise AND of two values; the family is this one's.
  IpValue Masked(const IpValue& mask) const {
    IpValue out = *this;
    for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] &= mask.bytes[i];
    return out;
  }

  bool operator==(const IpValue&) const = default;
};

// The text of a value as inet_ntop writes it for its family:
// "192.168.1.0", "2001:db8:10::", "ffff:ffff:ffff::".
std::string IpValueText(const IpValue& value);

}  // namespace ferlux

#endif  // FERLUX_RULES_ADDRESS_H_
