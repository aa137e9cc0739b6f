/*
 * Turns a rule's address or mask into text, its family choosing the notation.
 */
#include "rules/address.h"

#include <arpa/inet.h>

#include "support/text.h"

namespace ferlux {

std::string IpValueText(const IpValue& value) {
  std::string text;
  AppendAddressText(text, value.IsIpv6() ? AF_INET6 : AF_INET, value.bytes.data());
  return text;
}

}  // namespace ferlux
