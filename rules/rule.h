// The accounting rules as read: the Rule record with its compact port lists
// and interface references, and the ordered RuleList that owns them.
//
// Filled once at start-up (AppendRule), never changed afterwards; the rule
// set in force (rules/rule_set.h) is compiled from it, and the counting
// happens in the ledger (ledger/ledger.h). A rule's Bytes holds only the
// period count that the statistics reader loaded at start-up.
#ifndef FERLUX_RULES_RULE_H_
#define FERLUX_RULES_RULE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/address.h"
#include "support/byte_counter.h"

namespace ferlux {

// Rule flags.
inline constexpr std::uint8_t kRuleCalc = 0x01;     // clear: deny rule
inline constexpr std::uint8_t kRuleCalcHdr = 0x02;  // count the frame length

// Port entry header: bits 0-2 the entry length (3: one port, 5: a range),
// one protocol bit.
inline constexpr std::uint8_t kPortIcmp = 0x08;
inline constexpr std::uint8_t kPortUdp = 0x10;
inline constexpr std::uint8_t kPortTcp = 0x20;
inline constexpr std::uint8_t kPortEntryLengthMask = 0x07;

// A PortList: entries of 3 bytes (header, port) or 5 bytes (header, first
// port, last port), ports in network byte order, then one 0 byte. An empty
// vector stands for "no list".
using PortList = std::vector<std::uint8_t>;

// Positions in the InterfaceTable, in the order the rule named them, none
// twice. Empty stands for "every interface".
using InterfaceRefs = std::vector<std::uint8_t>;

// The HOSTS line of a rule: every packet the rule counts is also counted for
// the host of its source ("sent") and of its destination ("received") when
// that address lies in the network; a host is the address cut to
// host_prefix bits.
struct HostsLine {
  IpValue network;  // of the rule's family, ANDed with its prefix mask
  unsigned prefix = 0;
  unsigned host_prefix = 0;  // prefix..bits of the family

  bool operator==(const HostsLine&) const = default;
};

struct Rule {
  std::uint8_t Flags = 0;
  InterfaceRefs Interfaces;
  std::string Comment;  // empty: no comment
  // One family for all four: an IPv4 rule matches IPv4 packets only, an
  // IPv6 rule IPv6 packets only.
  IpValue SrcAddr;  // network order, already ANDed with SrcMask
  IpValue DstAddr;  // network order, already ANDed with DstMask
  IpValue SrcMask;
  IpValue DstMask;
  PortList SrcPorts;
  PortList DstPorts;
  std::optional<HostsLine> Hosts;  // no value: no HOSTS line
  // The period count loaded at start-up (-C); the ledger counts from there.
  ByteCounter Bytes;

  bool IsCalc() const { return (Flags & kRuleCalc) != 0; }
  bool HasCalcHdr() const { return (Flags & kRuleCalcHdr) != 0; }
  AddressFamily Family() const { return SrcAddr.family; }
};

class RuleList {
 public:
  RuleList() = default;

  // Start-up only. Adds a rule at the end: addresses are ANDed with their
  // masks here, empty build lists become "none", the counter starts at 0.
  // A port build list holds entries followed by a 0 byte (or is empty); the
  // rule keeps exactly the entries and their terminator.
  // REQUIRES: every interface position < 31 (the table holds at most 15);
  // the four values of one family.
  void AppendRule(bool calc, bool calc_hdr, const InterfaceRefs& interfaces,
                  const std::string& comment, const IpValue& src_addr, const IpValue& dst_addr,
                  const IpValue& src_mask, const IpValue& dst_mask, const PortList& src_ports,
                  const PortList& dst_ports);
  // The same for an IPv4 rule, its values as 32-bit words in network order.
  void AppendRule(bool calc, bool calc_hdr, const InterfaceRefs& interfaces,
                  const std::string& comment, std::uint32_t src_addr, std::uint32_t dst_addr,
                  std::uint32_t src_mask, std::uint32_t dst_mask, const PortList& src_ports,
                  const PortList& dst_ports) {
    AppendRule(calc, calc_hdr, interfaces, comment, IpValue::FromIpv4(src_addr),
               IpValue::FromIpv4(dst_addr), IpValue::FromIpv4(src_mask),
               IpValue::FromIpv4(dst_mask), src_ports, dst_ports);
  }

  // Start-up only: the HOSTS line of the rule appended last.
  void SetLastRuleHosts(const HostsLine& hosts) { rules_.back().Hosts = hosts; }

  std::size_t Count() const { return rules_.size(); }
  const Rule& operator[](std::size_t n) const { return rules_[n]; }
  // Start-up only (statistics reload): the counter a rule's period starts
  // from.
  ByteCounter& CounterAtStartUp(std::size_t n) { return rules_[n].Bytes; }

 private:
  std::vector<Rule> rules_;
};

// The process's rule list.
RuleList& TheRuleList();

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_H_
