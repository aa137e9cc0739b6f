#include "rules/rule.h"

namespace ferlux {
namespace {

// The stored form of a build list: its whole entries up to the first 0 byte
// where a header is due, then one 0 byte; empty when it has no entry.
PortList StoredPortList(const PortList& build) {
  std::size_t length = 0;
  while (length < build.size()) {
    const std::size_t entry = build[length] & kPortEntryLengthMask;
    if (build[length] == 0 || (entry != 3 && entry != 5) || length + entry > build.size()) break;
    length += entry;
  }
  if (length == 0) return {};
  PortList stored(build.begin(), build.begin() + static_cast<std::ptrdiff_t>(length));
  stored.push_back(0);
  return stored;
}

}  // namespace

RuleList& TheRuleList() {
  static RuleList list;
  return list;
}

void RuleList::AppendRule(bool calc, bool calc_hdr, const InterfaceRefs& interfaces,
                          const std::string& comment, const IpValue& src_addr,
                          const IpValue& dst_addr, const IpValue& src_mask, const IpValue& dst_mask,
                          const PortList& src_ports, const PortList& dst_ports) {
  Rule rule;
  rule.Flags = static_cast<std::uint8_t>((calc ? kRuleCalc : 0) | (calc_hdr ? kRuleCalcHdr : 0));
  rule.Interfaces = interfaces;
  rule.Comment = comment.substr(0, 255);
  rule.SrcAddr = src_addr.Masked(src_mask);
  rule.DstAddr = dst_addr.Masked(dst_mask);
  rule.SrcMask = src_mask;
  rule.DstMask = dst_mask;
  rule.SrcPorts = StoredPortList(src_ports);
  rule.DstPorts = StoredPortList(dst_ports);
  CounterClear(rule.Bytes);

  rules_.push_back(std::move(rule));
}

}  // namespace ferlux
