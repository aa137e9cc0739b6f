// Text helpers shared by the readers, the writers and the server: blanks,
// ASCII case, and the dotted text of an IPv4 address.
#ifndef FERLUX_SUPPORT_TEXT_H_
#define FERLUX_SUPPORT_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ferlux {

// A blank is any byte up to and including the space: tabs, line ends and
// other control bytes count as blanks in every file the service reads.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// text without its leading and trailing blanks.
std::string_view TrimBlanks(std::string_view text);

// ASCII letters only: names and keywords are ASCII, and a byte above 127 in a
// comment must come back as it was written.
void UpperCaseInPlace(std::string& text);
std::string UpperCased(std::string_view text);
std::string LowerCased(std::string_view text);

// "192.168.1.10" for an address in network byte order. The Append form adds
// it to out without an allocation of its own.
std::string Ipv4Text(std::uint32_t network_address);
void AppendIpv4Text(std::string& out, std::uint32_t network_address);
// The text inet_ntop gives for an address of family (AF_INET: 4 bytes,
// AF_INET6: 16 bytes, network byte order), appended to out.
void AppendAddressText(std::string& out, int family, const void* address);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_TEXT_H_
