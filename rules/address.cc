#include "rules/address.h"

#include <arpa/inet.h>

namespace ferlux {

std::string IpValueText(const IpValue& value) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(value.IsIpv6() ? AF_INET6 : AF_INET, value.bytes.data(), text.data(), text.size());
  return text.data();
}

}  // namespace ferlux
