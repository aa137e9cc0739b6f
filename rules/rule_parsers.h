// The value parsers of the rules list file: addresses, masks, port lists and
// interface names, each turning the text of one line into the encodings of
// rules/rule.h. They work on the rule under construction and return the
// message of a refused value; the reader reports it with the file position.
#ifndef FERLUX_RULES_RULE_PARSERS_H_
#define FERLUX_RULES_RULE_PARSERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/rule.h"
#include "support/run_state.h"

namespace ferlux {

// The message of a refused value; empty when the value was taken.
using ValueError = std::string_view;

// The build lists of the rule being read: emptied when a rule starts,
// handed to AppendRule at its END. A port build list is either empty or
// holds its entries followed by one 0 byte; it grows as lines are added.
struct RuleBuildLists {
  InterfaceRefs interfaces;
  PortList src_ports;
  PortList dst_ports;

  void Clear() {
    interfaces.clear();
    src_ports.clear();
    dst_ports.clear();
  }
};

// A value of SRCADDR, DSTADDR, SRCMASK or DSTMASK as the reader holds it
// while a rule is read and carries it on to the next: an address or mask of
// one family, or a prefix length given alone ("/24", "/64"), which is a mask
// of whichever family the rule's addresses have.
struct AddressValue {
  enum class Form : std::uint8_t {
    kNotGiven,  // before the first rule: the zero value of the rule's family
    kValue,
    kPrefix,
  };
  Form form = Form::kNotGiven;
  IpValue value;        // kValue
  unsigned prefix = 0;  // kPrefix: 0..128
};

// SRCADDR/DSTADDR: an IPv4 address of four decimal parts of 0 to 255
// ("192.168.1.0", as inet_pton reads them: no octal, no hex, no missing
// parts) or an IPv6 address as inet_pton reads it for AF_INET6
// ("2001:db8:10::"), optionally with a prefix length ("192.168.1.0/24",
// "2001:db8:10::/48"), which sets mask as well. On any other text "Invalid
// address", and neither value changes. 255.255.255.255 is an address like
// any other.
ValueError ParseAddress(std::string_view text, AddressValue& address, AddressValue& mask);

// SRCMASK/DSTMASK: an address of any bits of either family
// ("255.255.0.255", "ffff:ffff::ff00") or a prefix length alone ("/24",
// "/64", "/0", at most 128). On any other text "Invalid address", and mask
// does not change.
ValueError ParseMask(std::string_view text, AddressValue& mask);

// The four values of a rule at its END, in one family: the family of the
// values given as addresses (IPv4 when there are none, unless a prefix
// longer than 32 says IPv6); prefixes become masks of that family, values
// not given its zero address. "Invalid address" when the values are of
// mixed families or a prefix is too long for the family.
ValueError ResolveRuleAddresses(const AddressValue (&given)[4], IpValue (&resolved)[4]);

// The value of a HOSTS line: "network/len" of either family, optionally a
// space and "/hostlen" (default 32 for IPv4, 64 for IPv6, never shorter
// than len). The network is ANDed with its mask. "Invalid hosts value" on
// any other text, and hosts does not change.
ValueError ParseHosts(std::string_view text, HostsLine& hosts);

// The value of an ICMP, UDP or TCP line: source items, optionally ":" and
// destination items. Items are a port, a range "a-b" or "*"; "," and "."
// separate them (after a range or "*" any character does); a port above
// 65535 is refused. Appends entries with protocol_bit (kPortIcmp, kPortUdp or
// kPortTcp) to lists.src_ports / lists.dst_ports. Entries stored before a
// bad item stay. Errors: "Error range of ports", "Error value of port".
ValueError ParsePorts(std::string_view text, std::uint8_t protocol_bit, RuleBuildLists& lists);

// The value of an INTERFACE line: appends the position of the configured
// interface with that name (compared in lower case). Errors: "Error value of
// interface or interface not specified in config file", "Duplicate
// interface".
ValueError AddInterface(std::string_view text, const InterfaceTable& interfaces,
                        RuleBuildLists& lists);

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_PARSERS_H_
