#include "rules/rule.h"

#include "support/clock.h"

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
                          const std::string& comment, std::uint32_t src_addr,
                          std::uint32_t dst_addr, std::uint32_t src_mask, std::uint32_t dst_mask,
                          const PortList& src_ports, const PortList& dst_ports) {
  Rule rule;
  rule.Flags = static_cast<std::uint8_t>((calc ? kRuleCalc : 0) | (calc_hdr ? kRuleCalcHdr : 0));
  rule.Interfaces = interfaces;
  rule.Comment = comment.substr(0, 255);
  rule.SrcAddr = src_addr & src_mask;
  rule.DstAddr = dst_addr & dst_mask;
  rule.SrcMask = src_mask;
  rule.DstMask = dst_mask;
  rule.SrcPorts = StoredPortList(src_ports);
  rule.DstPorts = StoredPortList(dst_ports);
  CounterClear(rule.Bytes);

  MatchCondition condition{};
  condition.src_addr = rule.SrcAddr;
  condition.src_mask = rule.SrcMask;
  condition.dst_addr = rule.DstAddr;
  condition.dst_mask = rule.DstMask;
  condition.interface_bits = rule.Interfaces.empty() ? 0xFFFFFFFF : 0;
  for (const std::uint8_t position : rule.Interfaces) {
    condition.interface_bits |= InterfaceBit(position);
  }
  condition.src_ports = PoolPortList(rule.SrcPorts);
  condition.dst_ports = PoolPortList(rule.DstPorts);
  condition.flags = rule.Flags;

  rules_.push_back(std::move(rule));
  conditions_.push_back(condition);
}

std::uint32_t RuleList::PoolPortList(const PortList& list) {
  if (list.empty()) return kNoPorts;
  const auto offset = static_cast<std::uint32_t>(port_pool_.size());
  port_pool_.insert(port_pool_.end(), list.begin(), list.end());
  return offset;
}

void RuleList::CreateRing(std::uint8_t size) {
  std::lock_guard<std::mutex> lock(counters_lock_);
  ring_ = RecentIdRing(size);
}

ByteCounter RuleList::ReadCounter(std::size_t n) const {
  std::lock_guard<std::mutex> lock(counters_lock_);
  return rules_[n].Bytes;
}

std::vector<ByteCounter> RuleList::ReadCounters() const {
  std::vector<ByteCounter> counters;
  counters.reserve(rules_.size());
  std::lock_guard<std::mutex> lock(counters_lock_);
  for (const Rule& rule : rules_) counters.push_back(rule.Bytes);
  return counters;
}

void RuleList::DeductCounters(const std::vector<ByteCounter>& saved) {
  {
    std::lock_guard<std::mutex> lock(counters_lock_);
    // Modulo 2^64, like the additions: a counter that wrapped since comes out right.
    for (std::size_t n = 0; n < rules_.size() && n < saved.size(); ++n) {
      rules_[n].Bytes.value -= saved[n].value;
    }
  }
  StartPeriodNow();
}

void RuleList::ResetCounters() {
  {
    std::lock_guard<std::mutex> lock(counters_lock_);
    for (Rule& rule : rules_) CounterClear(rule.Bytes);
  }
  StartPeriodNow();
}

}  // namespace ferlux
