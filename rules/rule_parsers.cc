#include "rules/rule_parsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "support/text.h"

namespace ferlux {
namespace {

constexpr ValueError kInvalidAddress = "Invalid address";
constexpr ValueError kErrorRange = "Error range of ports";
constexpr ValueError kErrorPortValue = "Error value of port";
constexpr ValueError kUnknownInterface =
    "Error value of interface or interface not specified in config file";
constexpr ValueError kDuplicateInterface = "Duplicate interface";

constexpr std::uint8_t kSinglePortLength = 3;
constexpr std::uint8_t kRangeLength = 5;

std::uint32_t InetAddr(std::string_view text) {
  const std::string terminated(text);
  return inet_addr(terminated.c_str());
}

// Walks one port-list value; the text always ends with the "," that
// terminates its last item.
class PortScanner {
 public:
  explicit PortScanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void Step() { ++pos_; }

  void SkipSpaces() {
    while (Peek() == ' ') Step();
  }

  // Ports are 16 bits wide: extra digits wrap the value around.
  std::uint16_t ReadPort() {
    std::uint16_t port = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      port = static_cast<std::uint16_t>(port * 10 + (Peek() - '0'));
      Step();
    }
    return port;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

void PutPort(PortList& list, std::uint16_t port) {
  const std::uint16_t network = htons(port);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&network);
  list.push_back(bytes[0]);
  list.push_back(bytes[1]);
}

// Writes one entry over the list's terminator and terminates the list again.
void AppendPortEntry(PortList& list, std::uint8_t length, std::uint8_t protocol_bit,
                     std::uint16_t first, std::uint16_t last) {
  if (!list.empty()) list.pop_back();
  list.push_back(static_cast<std::uint8_t>(length | protocol_bit));
  PutPort(list, first);
  if (length == kRangeLength) PutPort(list, last);
  list.push_back(0);
}

}  // namespace

ValueError ParseAddress(std::string_view text, std::uint32_t& address) {
  address = InetAddr(text);
  return address == INADDR_NONE ? kInvalidAddress : ValueError();
}

std::uint32_t ParseMask(std::string_view text) { return InetAddr(text); }

ValueError ParsePorts(std::string_view text, std::uint8_t protocol_bit, RuleBuildLists& lists) {
  const std::string terminated = std::string(text) + ",";
  PortScanner scan(terminated);
  PortList* current = &lists.src_ports;
  while (!scan.AtEnd()) {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint8_t length = kSinglePortLength;
    scan.SkipSpaces();
    first = scan.ReadPort();
    scan.SkipSpaces();
    const char c = scan.Peek();
    if (c == '-') {
      scan.Step();
      scan.SkipSpaces();
      last = scan.ReadPort();
      if (last <= first) return kErrorRange;
      length = kRangeLength;
    } else if (c == ',' || c == '.' || c == ':') {
      length = kSinglePortLength;
    } else if (c == '*') {
      first = 0;
      last = 65535;
      length = kRangeLength;
      scan.Step();
    } else {
      return kErrorPortValue;
    }
    scan.SkipSpaces();
    AppendPortEntry(*current, length, protocol_bit, first, last);
    if (scan.Peek() == ':') current = &lists.dst_ports;
    // The separator: after a range or "*" whatever character follows.
    scan.Step();
  }
  return {};
}

ValueError AddInterface(std::string_view text, const InterfaceTable& interfaces,
                        RuleBuildLists& lists) {
  const std::string name = LowerCased(text);
  const auto found = std::find_if(interfaces.entries.begin(), interfaces.entries.end(),
                                  [&](const InterfaceEntry& entry) { return entry.name == name; });
  if (found == interfaces.entries.end()) return kUnknownInterface;
  const auto position = static_cast<std::uint8_t>(found - interfaces.entries.begin());
  if (std::find(lists.interfaces.begin(), lists.interfaces.end(), position) !=
      lists.interfaces.end()) {
    return kDuplicateInterface;
  }
  lists.interfaces.push_back(position);
  return {};
}

}  // namespace ferlux
