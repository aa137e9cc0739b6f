/*
 * Renders a compact port list as text, one group per entry: the names of its protocol bits, then
 * the port or range in parentheses. An empty list gives an empty string.
 */
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "rules/statistics.h"

namespace ferlux {
namespace {

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 3> kProtocolNames = {{
    {kPortIcmp, " ICMP"},
    {kPortUdp, " UDP"},
    {kPortTcp, " TCP"},
}};

std::uint16_t PortAt(const PortList& list, std::size_t offset) {
  std::uint16_t port;
  std::memcpy(&port, list.data() + offset, sizeof port);
  return ntohs(port);
}

}  // namespace

std::string PortText(const PortList& list) {
  std::string text;
  std::size_t offset = 0;
  while (offset < list.size() && list[offset] != 0) {
    const std::uint8_t header = list[offset];
    const std::size_t length = header & kPortEntryLengthMask;
    // One entry can carry several protocol bits: header 0x35 with ports 1024 and 2047 has length 5
    // and prints " UDP TCP(1024-2047)".
    for (const auto& [bit, name] : kProtocolNames) {
      if (header & bit) text += name;
    }
    text += "(";
    text += std::to_string(PortAt(list, offset + 1));
    if (length == 5) {
      text += "-";
      text += std::to_string(PortAt(list, offset + 3));
    }
    text += ")";
    offset += length;
  }
  return text;
}

}  // namespace ferlux
