/*
 * Values are read from the front of a string_view: a Take helper cuts off the piece it understands
 * or returns nullopt, and the parsers built on them then refuse whatever text is left over.
 * Addresses and masks are assigned only after the last check, so refused text leaves the carried
 * values as they were. A prefix length given alone stays unexpanded until ResolveRuleAddresses has
 * seen all four values and knows the family. Port items take another path: PortScanner walks the
 * line, and AppendPortEntry packs an item into the build lists as soon as it is read.
 */
#include "rules/rule_parsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/text.h"

namespace ferlux {
namespace {

// The messages are string literals, so the views handed back to the reader stay valid for the
// whole run.
constexpr ValueError kInvalidAddress = "Invalid address";
constexpr ValueError kErrorRange = "Error range of ports";
constexpr ValueError kErrorPortValue = "Error value of port";
constexpr ValueError kUnknownInterface =
    "Error value of interface or interface not specified in config file";
constexpr ValueError kDuplicateInterface = "Duplicate interface";
constexpr ValueError kInvalidHosts = "Invalid hosts value";

// Sizes in bytes of a stored entry with its header: 1 + 2 for a single port, 1 + 2 + 2 for a
// range.
constexpr std::uint8_t kSinglePortLength = 3;
constexpr std::uint8_t kRangeLength = 5;

constexpr int kAddressBits = 32;
constexpr unsigned kIpv6AddressBits = 128;

// A decimal number of 1 to 3 digits without a leading zero, at most max;
// advances text past it.
std::optional<std::uint32_t> TakeDecimal(std::string_view& text, std::uint32_t max) {
  std::size_t digits = 0;
  std::uint32_t value = 0;
  // A fourth digit is still read, so that "1234" is refused instead of being taken as 123 with a 4
  // left over. Stopping there also keeps the sum far from overflow.
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0') || value > max) {
    return std::nullopt;
  }
  text.remove_prefix(digits);
  return value;
}

// Four dotted decimal parts of 0..255 (what inet_pton takes), in host order;
// advances text past them.
std::optional<std::uint32_t> TakeDottedQuad(std::string_view& text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const auto value = TakeDecimal(text, 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
  }
  return address;
}

// "/N" with N in 0..max, without a leading zero; advances text past it.
std::optional<unsigned> TakePrefixLength(std::string_view& text, unsigned max) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  const auto length = TakeDecimal(text, max);
  if (!length) return std::nullopt;
  return *length;
}

// The mask of a prefix length for the family.
IpValue PrefixMask(AddressFamily family, unsigned length) {
  IpValue mask;
  mask.family = family;
  for (std::size_t i = 0; i < AddressBytes(family) && length > 0; ++i) {
    // Up to 8 bits of the length go into a byte, from the top down: /20 gives 255, 255, 240
    // (0xFF00 >> 4, cut to a byte) and leaves the rest as it was.
    const unsigned bits = std::min(length, 8u);
    mask.bytes[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
    length -= bits;
  }
  return mask;
}

// An IPv6 address as inet_pton reads it for AF_INET6, up to a "/" or the
// end; advances text past it.
std::optional<IpValue> TakeIpv6(std::string_view& text) {
  const std::size_t end = std::min(text.find('/'), text.size());
  // The longest text form (with an IPv4 tail) has 45 characters.
  if (end == 0 || end > 45) return std::nullopt;
  // inet_pton needs a string ended by a 0 byte, which a view into the line does not have.
  const std::string address(text.substr(0, end));
  IpValue value;
  value.family = AddressFamily::kIpv6;
  if (inet_pton(AF_INET6, address.c_str(), value.bytes.data()) != 1) return std::nullopt;
  text.remove_prefix(end);
  return value;
}

// An address of either family; advances text past it.
std::optional<IpValue> TakeAddress(std::string_view& text) {
  // IPv4 is tried on a copy because a failed try eats text: "10::1" loses its "10" there and must
  // still reach TakeIpv6 whole.
  std::string_view rest = text;
  if (const auto host_order = TakeDottedQuad(rest)) {
    text = rest;
    return IpValue::FromIpv4(htonl(*host_order));
  }
  return TakeIpv6(text);
}

unsigned FamilyBits(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? kIpv6AddressBits : kAddressBits;
}

AddressValue Given(const IpValue& value) { return {AddressValue::Form::kValue, value, 0}; }

// Walks one port-list value; the text always ends with the "," that
// terminates its last item.
class PortScanner {
 public:
  explicit PortScanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end is neither digit nor space, so the reading loops stop there; Step does not
  // check the end itself.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void Step() { ++pos_; }

  void SkipSpaces() {
    while (Peek() == ' ') Step();
  }

  // Ports are 16 bits wide; a longer number is none at all (nullopt).
  std::optional<std::uint16_t> ReadPort() {
    // Without a digit the result is 0, not an error. This is how "*" gets past the read to its own
    // branch in ParsePorts.
    std::uint32_t port = 0;
    bool too_large = false;
    while (Peek() >= '0' && Peek() <= '9') {
      port = port * 10 + static_cast<std::uint32_t>(Peek() - '0');
      if (port > 65535) {
        too_large = true;
        port = 65535;  // keeps the sum bounded while the digits run on
      }
      Step();
    }
    if (too_large) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

void PutPort(PortList& list, std::uint16_t port) {
  // Ports are stored high byte first on any host: 443 becomes the bytes 1 and 187.
  const std::uint16_t network = htons(port);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&network);
  list.push_back(bytes[0]);
  list.push_back(bytes[1]);
}

// Writes one entry over the list's terminator and terminates the list again.
void AppendPortEntry(PortList& list, std::uint8_t length, std::uint8_t protocol_bit,
                     std::uint16_t first, std::uint16_t last) {
  // A list that is not empty must end with its 0 byte, since the last byte is dropped unseen. TCP
  // port 80 appends 3 | kPortTcp, 0, 80 and the new 0.
  if (!list.empty()) list.pop_back();
  list.push_back(static_cast<std::uint8_t>(length | protocol_bit));
  PutPort(list, first);
  if (length == kRangeLength) PutPort(list, last);
  list.push_back(0);
}

}  // namespace

ValueError ParseAddress(std::string_view text, AddressValue& address, AddressValue& mask) {
  const auto value = TakeAddress(text);
  if (!value) return kInvalidAddress;
  // Stays empty when the text has no "/"; mask then keeps what it held before.
  std::optional<unsigned> prefix;
  if (!text.empty()) {
    const unsigned bits = value->IsIpv6() ? kIpv6AddressBits : kAddressBits;
    prefix = TakePrefixLength(text, bits);
    if (!prefix || !text.empty()) return kInvalidAddress;
  }
  address = Given(*value);
  if (prefix) mask = Given(PrefixMask(value->family, *prefix));
  return {};
}

ValueError ParseMask(std::string_view text, AddressValue& mask) {
  if (!text.empty() && text.front() == '/') {
    // The family is not known yet, so the wider limit applies here; a "/64" in an IPv4 rule is
    // refused by ResolveRuleAddresses.
    const auto prefix = TakePrefixLength(text, kIpv6AddressBits);
    if (!prefix || !text.empty()) return kInvalidAddress;
    mask = {AddressValue::Form::kPrefix, IpValue{}, *prefix};
    return {};
  }
  const auto value = TakeAddress(text);
  if (!value || !text.empty()) return kInvalidAddress;
  mask = Given(*value);
  return {};
}

ValueError ResolveRuleAddresses(const AddressValue (&given)[4], IpValue (&resolved)[4]) {
  // The first pass only settles the family and finds conflicts, so resolved is untouched when the
  // rule is refused. The second pass fills it.
  std::optional<AddressFamily> family;
  bool long_prefix = false;
  for (const AddressValue& value : given) {
    if (value.form == AddressValue::Form::kValue) {
      if (family && *family != value.value.family) return kInvalidAddress;
      family = value.value.family;
    } else if (value.form == AddressValue::Form::kPrefix && value.prefix > kAddressBits) {
      long_prefix = true;
    }
  }
  if (!family) family = long_prefix ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  if (long_prefix && *family == AddressFamily::kIpv4) return kInvalidAddress;
  for (std::size_t i = 0; i < 4; ++i) {
    switch (given[i].form) {
      case AddressValue::Form::kValue:
        resolved[i] = given[i].value;
        break;
      case AddressValue::Form::kPrefix:
        resolved[i] = PrefixMask(*family, given[i].prefix);
        break;
      case AddressValue::Form::kNotGiven:
        resolved[i] = IpValue{};
        resolved[i].family = *family;
        break;
    }
  }
  return {};
}

ValueError ParsePorts(std::string_view text, std::uint8_t protocol_bit, RuleBuildLists& lists) {
  // The added comma gives the last item a separator like the others, so the loop needs no special
  // case for the end of the line.
  const std::string terminated = std::string(text) + ",";
  PortScanner scan(terminated);
  PortList* current = &lists.src_ports;
  while (!scan.AtEnd()) {
    std::uint16_t last = 0;
    std::uint8_t length = kSinglePortLength;
    scan.SkipSpaces();
    const std::optional<std::uint16_t> first_read = scan.ReadPort();
    if (!first_read) return kErrorPortValue;
    std::uint16_t first = *first_read;
    scan.SkipSpaces();
    const char c = scan.Peek();
    if (c == '-') {
      scan.Step();
      scan.SkipSpaces();
      const std::optional<std::uint16_t> last_read = scan.ReadPort();
      if (!last_read) return kErrorPortValue;
      last = *last_read;
      // "5-5" is refused as well, and so is "80-", whose missing last port reads as 0.
      if (last <= first) return kErrorRange;
      length = kRangeLength;
    } else if (c == ',' || c == '.' || c == ':') {
      length = kSinglePortLength;
    } else if (c == '*') {
      // "*" is stored as the ordinary range 0 to 65535, so readers of the list need no separate
      // form for it.
      first = 0;
      last = 65535;
      length = kRangeLength;
      scan.Step();
    } else {
      return kErrorPortValue;
    }
    scan.SkipSpaces();
    AppendPortEntry(*current, length, protocol_bit, first, last);
    // Switched after the entry is stored, so the item before ":" still counts as source:
    // "80,443:1024-2048" puts 80 and 443 into src_ports and the range into dst_ports.
    if (scan.Peek() == ':') current = &lists.dst_ports;
    // The separator: after a range or "*" whatever character follows.
    scan.Step();
  }
  return {};
}

ValueError AddInterface(std::string_view text, const InterfaceTable& interfaces,
                        RuleBuildLists& lists) {
  // Only the given text is lowered, so an entry is found only if its own name is in lower case.
  const std::string name = LowerCased(text);
  const auto found = std::find_if(interfaces.entries.begin(), interfaces.entries.end(),
                                  [&](const InterfaceEntry& entry) { return entry.name == name; });
  if (found == interfaces.entries.end()) return kUnknownInterface;
  const auto position = static_cast<std::uint8_t>(found - interfaces.entries.begin());
  // Positions are compared, not texts, so "LAN0" after "lan0" is a duplicate.
  if (std::find(lists.interfaces.begin(), lists.interfaces.end(), position) !=
      lists.interfaces.end()) {
    return kDuplicateInterface;
  }
  lists.interfaces.push_back(position);
  return {};
}

ValueError ParseHosts(std::string_view text, HostsLine& hosts) {
  text = TrimBlanks(text);
  const std::optional<IpValue> network = TakeAddress(text);
  if (!network) return kInvalidHosts;
  const unsigned bits = FamilyBits(network->family);
  const std::optional<unsigned> prefix = TakePrefixLength(text, bits);
  if (!prefix) return kInvalidHosts;
  // A host of an IPv6 network is a /64 unless the network is longer.
  unsigned host_prefix = network->IsIpv6() ? std::max(64u, *prefix) : kAddressBits;
  text = TrimBlanks(text);
  if (!text.empty()) {
    const std::optional<unsigned> given = TakePrefixLength(text, bits);
    if (!given || !text.empty()) return kInvalidHosts;
    host_prefix = *given;
  }
  // A host may not be larger than its network: "/24 /16" is refused.
  if (host_prefix < *prefix) return kInvalidHosts;
  hosts.network = network->Masked(PrefixMask(network->family, *prefix));
  hosts.prefix = *prefix;
  hosts.host_prefix = host_prefix;
  return {};
}

}  // namespace ferlux
