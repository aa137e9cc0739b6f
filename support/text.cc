#include "support/text.h"

#include <arpa/inet.h>

#include <array>

namespace ferlux {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

void UpperCaseInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string UpperCased(std::string_view text) {
  std::string upper(text);
  UpperCaseInPlace(upper);
  return upper;
}

std::string LowerCased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void AppendAddressText(std::string& out, int family, const void* address) {
  // inet_ntop into a buffer of our own: inet_ntoa's shared one is not safe
  // across threads.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, address, text.data(), text.size()) != nullptr) out += text.data();
}

void AppendIpv4Text(std::string& out, std::uint32_t network_address) {
  AppendAddressText(out, AF_INET, &network_address);
}

std::string Ipv4Text(std::uint32_t network_address) {
  std::string text;
  AppendIpv4Text(text, network_address);
  return text;
}

}  // namespace ferlux
